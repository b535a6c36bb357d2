// The effect allocates nothing: heap allocations by anyone in the process
// are counted across whole sessions of init, set_mode, process, the ramps
// and reset, for every layout and variant, with the debug dumps on and off
// and on refused calls, and must be zero.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "safety_common.h"

namespace {

using namespace safety;

// Keeps the optimiser from dropping an allocation the test makes on purpose.
void *volatile g_sink;

// Standard output goes to /dev/null while the effect prints its lines. The
// stream's buffer belongs to the host's C library and is set up by its first
// write, so the test writes once itself before counting starts.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
        std::printf("stdout buffer set up\n");
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

struct Buffers {
    std::vector<uint64_t> block;
    std::vector<int32_t> in, out;
    explicit Buffers(int32_t channels) {
        block.assign(block_words(), 0);
        in.resize(static_cast<size_t>(9000) * static_cast<size_t>(channels));
        out.resize(2 * 9000);
        uint32_t seed = 5;
        fill_input(in.data(), in.size(), seed);
    }
};

// A whole session on one handle; returns the number of calls that did not
// return what they should. Nothing here may allocate.
int session(Buffers &b, const Variant &v, const vs_info &info) {
    void *h = b.block.data();
    const int32_t ch = v.channels();
    int wrong = 0;
    auto expect = [&](int32_t got, int32_t want) { wrong += got != want; };
    expect(ulo_vs_init(h, &info), 0);
    expect(ulo_vs_set_mode(h, v.mode), 0);
    expect(ulo_vs_ramp_up(h), 0);
    for (int32_t count : {0, 1, ch * 256, ch * 4096, ch * 4097 + 1, ch * 37 + ch - 1, ch * 9000})
        expect(ulo_vs_process(h, b.in.data(), b.out.data(), count), 0);
    expect(ulo_vs_get_ramp_status(h), 1);
    expect(ulo_vs_ramp_down(h), 0);
    expect(ulo_vs_process(h, b.in.data(), b.out.data(), ch * 1000), 0);
    expect(ulo_vs_reset(h), 0);
    expect(ulo_vs_set_mode(h, 1 - v.mode), 0);
    expect(ulo_vs_ramp_up(h), 0);
    expect(ulo_vs_ramp_up(h), 0);
    expect(ulo_vs_process(h, b.out.data(), b.out.data(), 2 * 300), 0);  // in place
    expect(ulo_vs_init(h, &info), 0);                                    // again, on the same block
    expect(ulo_vs_process(h, b.in.data(), b.out.data(), ch * 512), 0);
    return wrong;
}

TEST(NoAllocation, CounterSeesAllocations) {
    arm_allocation_count();
    g_sink = std::malloc(24);
    std::free(g_sink);
    g_sink = new int[3];
    delete[] static_cast<int *>(g_sink);
    const long n = disarm_allocation_count();
    EXPECT_GE(n, 2) << allocation_count_method();
}

TEST(NoAllocation, EveryVariantWholeSession) {
    QuietStdout quiet;
    unsetenv("orbisphonic.swip.dump");
    for (const Variant &v : all_variants()) {
        Buffers b(v.channels());
        const vs_info info = make_info(v);
        arm_allocation_count();
        const int wrong = session(b, v, info);
        const long allocations = disarm_allocation_count();
        ASSERT_EQ(allocations, 0) << v.name() << " (" << allocation_count_method() << ")";
        // Pass-through of more than two channels refuses nothing: it prints
        // and leaves the output alone.
        ASSERT_EQ(wrong, 0) << v.name();
    }
}

// With dumping on, each call opens, appends to and closes the two files.
TEST(NoAllocation, DebugDumpsOn) {
    const char *base = std::getenv("ULO_TEST_TMPDIR");
    const std::filesystem::path dir =
        std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / "alloc_dump";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("ORBISPHONIC_DUMP_DIR", dir.c_str(), 1);
    setenv("orbisphonic.swip.dump", "1", 1);
    long allocations = 0;
    int wrong = 0;
    {
        QuietStdout quiet;
        for (uint32_t mask : {0x3u, 0x3fu, 0x63fu}) {
            const Variant v{.mask = mask};
            Buffers b(v.channels());
            const vs_info info = make_info(v);
            arm_allocation_count();
            wrong += session(b, v, info);
            allocations += disarm_allocation_count();
        }
    }
    unsetenv("orbisphonic.swip.dump");
    unsetenv("ORBISPHONIC_DUMP_DIR");
    EXPECT_EQ(allocations, 0) << allocation_count_method();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(std::filesystem::file_size(dir / "Orbisphonic_In.pcm"), 0u);
    EXPECT_GT(std::filesystem::file_size(dir / "Orbisphonic_out.pcm"), 0u);
}

// Refused calls print their reason and allocate nothing either.
TEST(NoAllocation, RefusedCalls) {
    QuietStdout quiet;
    Buffers b(2);
    void *h = b.block.data();
    vs_info bad = make_info(Variant{});
    bad.sample_rate = 22050;
    vs_info speaker = make_info(Variant{.mask = 0x3f, .strategy = 1});
    const vs_info good = make_info(Variant{});
    int32_t rc[12];
    arm_allocation_count();
    rc[0] = ulo_vs_process(h, b.in.data(), b.out.data(), 2);  // before any init
    rc[1] = ulo_vs_init(h, &bad);
    rc[2] = ulo_vs_init(h, &speaker);
    rc[3] = ulo_vs_init(h, nullptr);
    rc[4] = ulo_vs_init(h, &good);
    rc[5] = ulo_vs_set_mode(h, 7);
    rc[6] = ulo_vs_process(h, nullptr, b.out.data(), 2);
    rc[7] = ulo_vs_process(h, b.in.data(), b.out.data(), -4);
    rc[8] = ulo_vs_process(nullptr, b.in.data(), b.out.data(), 2);
    rc[9] = ulo_vs_reset(nullptr);
    rc[10] = ulo_vs_query_channel_support(0x7);
    rc[11] = ulo_vs_get_ramp_status(nullptr);
    const long allocations = disarm_allocation_count();
    EXPECT_EQ(allocations, 0) << allocation_count_method();
    const int32_t want[12] = {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(rc[k], want[k]) << "call " << k;
}

}  // namespace
