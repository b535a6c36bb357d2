// Runs the Android effect library (liborbisphonic_effect.so) for a number
// of 192-frame float blocks after its fade-in, optionally with a strength
// change at the start, for counting instructions under an emulator: the
// cost of a block is the difference of two runs of different lengths
// divided by the extra blocks; the cost of a change (fade-out,
// initialisation, the warm-up on 4096 frames, fade-in) the difference of
// two runs of the same length with and without it.
//
//   ulo_android_icount LIBRARY MASK BLOCKS CHANGE
//   e.g. sh bench/count-arm-instructions.sh build/arm/bench/ulo_android_icount \
//            build/arm/plugins/android/liborbisphonic_effect.so 3 100 1
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "android_effect_client.h"

using namespace android_client;

namespace {

constexpr size_t kBlock = 192;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LIBRARY MASK BLOCKS CHANGE\n", argv[0]);
        return 2;
    }
    void *dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const auto *lib = dl ? static_cast<const audio_effect_library_t *>(dlsym(dl, "AELI")) : nullptr;
    effect_handle_t h = nullptr;
    if (!lib || lib->create_effect(&kOurs, 0, 0, &h) != 0) {
        std::fprintf(stderr, "ulo_android_icount: cannot load %s\n", argv[1]);
        return 1;
    }
    const uint32_t mask = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const int blocks = std::atoi(argv[3]);
    const bool change = std::atoi(argv[4]) != 0;
    if (start_float(h, mask) != 0) {
        std::fprintf(stderr, "ulo_android_icount: the effect refused mask 0x%x\n", mask);
        return 1;
    }
    const size_t ch = static_cast<size_t>(__builtin_popcount(mask));
    std::vector<float> in(kBlock * ch), out(kBlock * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
    audio_buffer_t a{}, b{};
    a.frameCount = b.frameCount = kBlock;
    a.raw = in.data();
    b.raw = out.data();
    for (int i = 0; i < 32; ++i) (*h)->process(h, &a, &b);  // past the fade-in
    if (change) set_strength(h, 500);
    for (int i = 0; i < blocks; ++i) (*h)->process(h, &a, &b);
    lib->release_effect(h);
    return 0;
}
