// A libFuzzer target: arbitrary configuration records and call sequences
// through the public interface. The library must never crash, read or write
// outside the block and the caller's buffers, or overflow a signed integer
// (the sanitizers check), whatever the host passes.
//
// Build: CC=clang CXX=clang++ cmake -S . -B build-fuzz -DULO_BUILD_FUZZ=ON
//        cmake --build build-fuzz --target ulo_fuzz_session
// Run:   ./build-fuzz/fuzz/ulo_fuzz_session -max_total_time=60
#include <cstddef>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    vs_info info = r.take<vs_info>();
    // Steer most runs to masks and rates that pass init, so the stages run.
    const uint8_t steer = r.take<uint8_t>();
    static const uint32_t masks[] = {0x3, 0x33, 0x3b, 0x107, 0x10f, 0x37, 0x3f, 0x137, 0x13f, 0x637, 0x63f};
    if (steer & 1) info.ch_mask = masks[(steer >> 1) % 11];
    if (steer & 0x20) info.sample_rate = (steer & 0x40) ? 48000 : 44100;
    if (steer & 0x80) info.strategy &= 3;

    int32_t block_size = 0, temp = 0;
    ulo_vs_get_memsize(&block_size, &temp);
    static std::unique_ptr<uint64_t[]> block(new uint64_t[static_cast<size_t>(block_size) / 8 + 1]);
    std::memset(block.get(), r.take<uint8_t>(), static_cast<size_t>(block_size));
    void *h = block.get();
    ulo_vs_init(h, &info);

    const int32_t ch = __builtin_popcount(info.ch_mask) > 0 ? __builtin_popcount(info.ch_mask) : 1;
    std::vector<int32_t> in, out;
    for (int step = 0; step < 24 && r.n > 0; ++step) {
        const uint8_t op = r.take<uint8_t>();
        switch (op % 6) {
            case 0: ulo_vs_set_mode(h, static_cast<int8_t>(r.take<uint8_t>())); break;
            case 1: ulo_vs_ramp_up(h); break;
            case 2: ulo_vs_ramp_down(h); break;
            case 3: ulo_vs_reset(h); break;
            default: {
                // The caller's buffers are exactly as large as the count needs.
                const int32_t frames = r.take<uint16_t>() % 9000;
                const int32_t count = frames * ch + (op >> 4) % ch;
                in.assign(static_cast<size_t>(count), 0);
                for (auto &s : in) s = static_cast<int32_t>(r.take<uint32_t>());
                out.assign(2 * static_cast<size_t>(frames), 0);
                ulo_vs_process(h, in.data(), out.data(), count);
                ulo_vs_get_ramp_status(h);
            }
        }
    }
    return 0;
}
