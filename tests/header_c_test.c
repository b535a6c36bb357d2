/* The public header compiles as C99 and its functions link from C. */
#include "ulo_vs.h"

#include <stdio.h>
#include <stdlib.h>

int main(void) {
    int32_t size = -1, temp = -1;
    vs_info info = {0};
    void *block;
    if (sizeof(vs_info) != 18 * 4) return 1;
    if (ulo_vs_get_memsize(&size, &temp) != 0 || size <= 0 || temp != 0) return 2;
    if (ulo_vs_query_channel_support(ULO_VS_CH_FL | ULO_VS_CH_FR) != 0) return 3;
    block = malloc((size_t)size);
    if (block == NULL) return 4;
    info.ch_mask = ULO_VS_CH_FL | ULO_VS_CH_FR;
    info.sample_rate = 48000;
    if (ulo_vs_init(block, &info) != 0) return 5;
    if (ulo_vs_get_ramp_status(block) != 1) return 6;
    free(block);
    puts("ok");
    return 0;
}
