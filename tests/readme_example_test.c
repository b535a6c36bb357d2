/* The README's usage example, compiled from README.md itself (the build
 * copies the block between its two markers into readme_example.inc) and run
 * on a 5.1 test signal: it must initialise and make sound. Compiled a second
 * time with an init that refuses the record: it must then free its block
 * and fail. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ulo_vs.h"

enum { FRAMES = 4096 };
static int32_t in_block[FRAMES * 6];
static int32_t out_block[FRAMES * 2];

static int example(const int32_t *in, int32_t *out, int32_t frames) {
#include "readme_example.inc"
    return 0;
}

/* The same example with ulo_vs_init refusing and free counted. */
static void *refused_block;
static int refused_block_freed;
static int32_t refusing_init(void *handle, const vs_info *info) {
    (void)info;
    refused_block = handle;
    return 1;
}
static void counting_free(void *p) {
    if (p != NULL && p == refused_block) ++refused_block_freed;
    free(p);
}
static int example_refused(const int32_t *in, int32_t *out, int32_t frames) {
#define ulo_vs_init refusing_init
#define free counting_free
#include "readme_example.inc"
#undef free
#undef ulo_vs_init
    return 0;
}

int main(void) {
    uint32_t seed = 1;
    size_t i;
    int32_t peak = 0;
    size_t nonzero = 0;
    for (i = 0; i < FRAMES * 6; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in_block[i] = (int32_t)(seed & 0xffffff00u) / 4; /* noise at -12 dBFS on every channel */
    }
    if (example(in_block, out_block, FRAMES) != 0) {
        fprintf(stderr, "the README example refused its own record\n");
        return 1;
    }
    for (i = 0; i < FRAMES * 2; ++i) {
        const int32_t v = out_block[i] < 0 ? -(out_block[i] / 2) : out_block[i] / 2;
        if (v > peak) peak = v;
        nonzero += out_block[i] != 0;
    }
    /* Over the fade-in: most samples carry signal, the loudest above -30 dBFS. */
    if (nonzero < FRAMES || peak < (1 << 30) / 32) {
        fprintf(stderr, "the README example is silent: %zu samples not zero, peak %d\n", nonzero, (int)peak);
        return 1;
    }
    if (example_refused(in_block, out_block, FRAMES) != 1 || refused_block == NULL || refused_block_freed != 1) {
        fprintf(stderr, "the README example does not fail and free its block when init refuses the record\n");
        return 1;
    }
    printf("README example: %zu of %d samples not zero, peak %.4f of full scale\n", nonzero, FRAMES * 2,
           (double)peak / (1u << 30));
    return 0;
}
