// Prints the kernel table ulo_vs_init chose on this machine and a SHA-256
// digest of renders through every layout, rate, mode and ambience variant,
// as "table NAME digest HEX". Linked to the library's objects to read the
// choice from the state record. check_kernel_choice.cmake runs it natively
// and under qemu-x86_64 with older CPUs: the choice must follow the CPU and
// the digest must not.
#include <bit>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/vs_handle.h"
#include "e2e/sha256.h"
#include "kernels/kernels.h"
#include "ulo_vs.h"

int main() {
    const uint32_t masks[] = {0x3, 0x33, 0x3b, 0x107, 0x10f, 0x37, 0x3f, 0x137, 0x13f, 0x637, 0x63f};
    const int32_t shelf_types[] = {2, 1, 0};
    ulo::test::Sha256 digest;
    const char *table = nullptr;
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    auto block = std::make_unique<uint64_t[]>(static_cast<size_t>(size) / 8 + 1);
    uint32_t seed = 12345;
    for (uint32_t mask : masks)
        for (int32_t rate : {44100, 48000})
            for (int32_t shelf : shelf_types)
                for (int32_t no_damp : {0, 1}) {
                    vs_info info{};
                    info.ch_mask = mask;
                    info.sample_rate = rate;
                    for (int m = 0; m < 2; ++m) {
                        info.delay_gain_front[m] = 9000;
                        info.delay_gain_back[m] = 12000;
                        info.room[m] = m;
                        info.shelf_type[m] = shelf;
                        info.no_damp[m] = no_damp;
                        info.sur_enh[m] = m;
                        info.cross_level[m] = 8000;
                        info.direct_gain[m] = 16000;
                        info.post_gain[m] = 30000;
                    }
                    if (ulo_vs_init(block.get(), &info) != 0) return 1;
                    table = static_cast<ulo::vs_handle *>(static_cast<void *>(block.get()))->kernels->name;
                    const int32_t ch = std::popcount(mask);
                    for (int32_t mode : {0, 1}) {
                        if (ulo_vs_set_mode(block.get(), mode) != 0) return 1;
                        for (int32_t frames : {1, 61, 256, 700}) {
                            std::vector<int32_t> in(static_cast<size_t>(frames * ch)), out(2 * static_cast<size_t>(frames));
                            for (auto &s : in) {
                                seed = seed * 1664525u + 1013904223u;
                                s = static_cast<int32_t>(seed & 0xffffff00u);
                            }
                            ulo_vs_process(block.get(), in.data(), out.data(), frames * ch);
                            digest.update_le32(out.data(), out.size());
                        }
                    }
                }
    std::printf("table %s digest %s\n", table, digest.hex_digest().c_str());
    return 0;
}
