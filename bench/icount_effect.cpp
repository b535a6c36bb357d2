// Runs the effect for a number of blocks and nothing else, for counting
// instructions under an emulator (bench/arm-icount.sh): the cost per frame
// is the difference of two runs of different lengths divided by the extra
// frames, so start-up and initialisation cancel.
//
//   ulo_icount LAYOUT RATE MODE AMBIENCE FRAMES BLOCKS
//   e.g. ulo_icount 7.1 48000 1 shelved_damped 256 100
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_effect_case.h"

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s LAYOUT RATE MODE AMBIENCE FRAMES BLOCKS\n", argv[0]);
        return 2;
    }
    ulo_bench::EffectCase c{};
    bool layout_ok = false, ambience_ok = false;
    for (const auto &l : ulo_bench::kLayouts)
        if (std::strcmp(argv[1], l.name) == 0) c.mask = l.mask, layout_ok = true;
    for (const auto &a : ulo_bench::kAmbience)
        if (std::strcmp(argv[4], a.name) == 0) c.shelf_type = a.shelf_type, c.no_damp = a.no_damp, ambience_ok = true;
    c.rate = std::atoi(argv[2]);
    c.mode = std::atoi(argv[3]);
    c.frames = std::atoi(argv[5]);
    const int blocks = std::atoi(argv[6]);
    if (!layout_ok || !ambience_ok || c.frames < 1 || c.frames > ULO_VS_MAX_FRAMES || blocks < 0) {
        std::fprintf(stderr, "ulo_icount: unknown layout or ambience, or frames outside 1..%d\n", ULO_VS_MAX_FRAMES);
        return 2;
    }
    ulo_bench::Effect fx(c);
    if (!fx.ok) {
        std::fprintf(stderr, "ulo_icount: init failed\n");
        return 1;
    }
    for (int b = 0; b < blocks; ++b) fx.process();
    // Print one output word, so the work cannot be dropped.
    std::printf("%d\n", static_cast<int>(fx.out[0]));
    return 0;
}
