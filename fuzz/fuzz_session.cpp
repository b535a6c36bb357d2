// A libFuzzer target: arbitrary configuration records and call sequences
// through the public interface. The library must never crash, read or write
// outside the block and the caller's buffers, or overflow a signed integer
// (the sanitizers check), whatever the host passes.
//
// Input: a vs_info record (72 bytes), a steering byte, the byte the block is
// filled with before the first init, then operations, each an opcode byte
// and its arguments:
//   0 set_mode(int32)          1 ramp_up        2 ramp_down     3 reset
//   4 init again on the same block with the record patched at one word
//     (byte index, int32 value)
//   5..7 process(uint16: frames (v - 0xc000) % 9000 from 0xc000 up, else
//     v % 600; then samples as uint32 words); the
//     opcode's high bits choose a partial last frame, in-place buffers, or
//     one of the refused forms (negative count, null buffer)
// A missing byte reads as 0, so every input is valid. The seeds in
// fuzz/corpus are made by fuzz/make_corpus.py.
//
// Build: CC=clang CXX=clang++ cmake -S . -B build-fuzz -DULO_BUILD_FUZZ=ON
//        cmake --build build-fuzz --target ulo_fuzz_session
// Run:   ./build-fuzz/fuzz/ulo_fuzz_session -max_total_time=60 fuzz/corpus
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ulo_vs.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    template <typename T>
    T take() {
        T v{};
        const size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

constexpr uint32_t kMasks[] = {0x3, 0x33, 0x3b, 0x107, 0x10f, 0x37, 0x3f, 0x137, 0x13f, 0x637, 0x63f};

int32_t channels_of(const vs_info &info) {
    const int32_t n = __builtin_popcount(info.ch_mask);
    return n > 0 ? n : 1;
}

}  // namespace

// The effect reports refused calls on standard output; libFuzzer speaks on
// standard error. Printing still runs, into /dev/null.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    vs_info info = r.take<vs_info>();
    // Steer most runs to masks and rates that pass init, so the stages run.
    const uint8_t steer = r.take<uint8_t>();
    if (steer & 1) info.ch_mask = kMasks[(steer >> 1) % 11];
    if (steer & 0x20) info.sample_rate = (steer & 0x40) ? 48000 : 44100;
    if (steer & 0x80) info.strategy &= 3;

    int32_t block_size = 0, temp = 0;
    ulo_vs_get_memsize(&block_size, &temp);
    static std::unique_ptr<uint64_t[]> block(new uint64_t[static_cast<size_t>(block_size) / 8 + 1]);
    std::memset(block.get(), r.take<uint8_t>(), static_cast<size_t>(block_size));
    void *h = block.get();
    ulo_vs_init(h, &info);

    int32_t ch = channels_of(info);
    std::vector<int32_t> in, out;
    for (int step = 0; step < 24 && r.n > 0; ++step) {
        const uint8_t op = r.take<uint8_t>();
        switch (op % 8) {
            case 0: ulo_vs_set_mode(h, r.take<int32_t>()); break;
            case 1: ulo_vs_ramp_up(h); break;
            case 2: ulo_vs_ramp_down(h); break;
            case 3: ulo_vs_reset(h); break;
            case 4: {
                const size_t at = r.take<uint8_t>() % (sizeof info / 4);
                const int32_t value = r.take<int32_t>();
                std::memcpy(reinterpret_cast<char *>(&info) + 4 * at, &value, 4);
                ulo_vs_init(h, &info);
                ch = channels_of(info);
                break;
            }
            default: {
                // The caller's buffers are exactly as large as the count needs.
                // Mostly short blocks, which keep runs fast; one value in 4
                // asks for up to 8999 frames, beyond MAX_FRAMES.
                const uint16_t raw = r.take<uint16_t>();
                const int32_t frames = raw >= 0xc000 ? (raw - 0xc000) % 9000 : raw % 600;
                const int32_t count = frames * ch + ((op >> 3) & 1) * (ch - 1);
                const bool in_place = (op >> 4) & 1;
                const size_t words = static_cast<size_t>(count) > 2 * static_cast<size_t>(frames)
                                         ? static_cast<size_t>(count)
                                         : 2 * static_cast<size_t>(frames);
                in.assign(in_place ? words : static_cast<size_t>(count), 0);
                for (size_t i = 0; i < static_cast<size_t>(count); ++i) in[i] = static_cast<int32_t>(r.take<uint32_t>());
                out.assign(2 * static_cast<size_t>(frames), 0);
                int32_t *dst = in_place ? in.data() : out.data();
                switch (op >> 5) {
                    case 6: ulo_vs_process(h, in.data(), dst, -1 - count); break;
                    case 7: ulo_vs_process(h, in.data(), nullptr, count); break;
                    default: ulo_vs_process(h, in.data(), dst, count);
                }
                ulo_vs_get_ramp_status(h);
            }
        }
    }
    return 0;
}
