// Runs the Android effect library (liborbisphonic_effect.so) for a number
// of 192-frame blocks (float, or 16-bit with FORMAT s16) after its fade-in, optionally with a strength
// change at the start, for counting instructions under an emulator: the
// cost of a block is the difference of two runs of different lengths
// divided by the extra blocks; the cost of a change (fade-out,
// initialisation, the warm-up on 8192 frames, fade-in) the difference of
// two runs of the same length with and without it.
//
// With LIBRARY "library" it runs the effect itself instead, through the
// public interface, on the record the Android effect builds (headphone
// strategy, full strength, 48000 Hz) and on the same input as words, with
// no conversion: the cost the adapter is compared with.
//
//   ulo_android_icount LIBRARY MASK BLOCKS CHANGE [FORMAT]
//   e.g. sh bench/count-arm-instructions.sh build/arm/bench/ulo_android_icount \
//            build/arm/plugins/android/liborbisphonic_effect.so 3 100 1
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "android_effect_client.h"
#include "library_alone.h"
#include "common/record.h"
#include "common/samples.h"
#include "ulo_vs.h"

using namespace android_client;

namespace {

constexpr size_t kBlock = 192;

}  // namespace

// The effect alone, on the adapter's record; CHANGE is not taken.
int library_alone(uint32_t mask, int blocks) {
    std::vector<uint64_t> block = library_block(mask);
    if (block.empty()) return 1;
    const size_t ch = static_cast<size_t>(__builtin_popcount(mask));
    const std::vector<int32_t> in = library_input(kBlock * ch);
    std::vector<int32_t> out(kBlock * 2);
    for (int i = 0; i < 32 + blocks; ++i)
        ulo_vs_process(block.data(), in.data(), out.data(), static_cast<int32_t>(in.size()));
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s LIBRARY|library MASK BLOCKS CHANGE [float|s16]\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "library") == 0)
        return library_alone(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)), std::atoi(argv[3]));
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
    const bool s16 = argc == 6 && std::strcmp(argv[5], "s16") == 0;
    if (start_format(h, mask, s16 ? AUDIO_FORMAT_PCM_16_BIT : AUDIO_FORMAT_PCM_FLOAT) != 0) {
        std::fprintf(stderr, "ulo_android_icount: the effect refused mask 0x%x\n", mask);
        return 1;
    }
    const size_t ch = static_cast<size_t>(__builtin_popcount(mask));
    std::vector<float> in(kBlock * ch), out(kBlock * 2);
    std::vector<int16_t> in16(kBlock * ch), out16(kBlock * 2);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
        in16[i] = static_cast<int16_t>(std::lround(in[i] * 32767.0f));
    }
    audio_buffer_t a{}, b{};
    a.frameCount = b.frameCount = kBlock;
    a.raw = s16 ? static_cast<void *>(in16.data()) : in.data();
    b.raw = s16 ? static_cast<void *>(out16.data()) : out.data();
    for (int i = 0; i < 32; ++i) (*h)->process(h, &a, &b);  // past the fade-in
    if (change) set_strength(h, 500);
    for (int i = 0; i < blocks; ++i) (*h)->process(h, &a, &b);
    lib->release_effect(h);
    return 0;
}
