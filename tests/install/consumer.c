/* An outside program that finds the installed library by itself. */
#include <stdio.h>
#include <stdlib.h>

#include <ulo_vs.h>

int main(void) {
    int32_t size = 0, temp = 0;
    vs_info info = {0};
    int32_t in[8] = {0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700, 0x800};
    int32_t out[8] = {0};
    void *block;
    ulo_vs_get_memsize(&size, &temp);
    block = malloc((size_t)size);
    if (block == NULL) return 1;
    info.ch_mask = ULO_VS_CH_FL | ULO_VS_CH_FR;
    info.sample_rate = 44100;
    info.strategy = 3; /* pass-through */
    if (ulo_vs_init(block, &info) != 0) return 2;
    if (ulo_vs_process(block, in, out, 8) != 0) return 3;
    for (int i = 0; i < 8; ++i)
        if (out[i] != in[i]) return 4;
    free(block);
    printf("consumer ok\n");
    return 0;
}
