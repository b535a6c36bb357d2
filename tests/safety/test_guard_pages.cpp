// Nothing outside the host's block, the input block and the first 2 x frames
// words of the output block is ever written, and nothing outside the block
// and the count's input samples is read: each sits against a page the test
// has made inaccessible (before it, then after it), the input is made
// read-only, and the bytes between a buffer and its guard page hold a
// pattern that must survive. Every layout and variant runs a session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "safety_common.h"

namespace {

using namespace safety;

constexpr uint8_t kPattern = 0xa5;

// `bytes` of usable memory between two inaccessible pages, placed against
// the first (at_end false) or against the second (at_end true) as far as
// `align` allows.
class Guarded {
public:
    Guarded(size_t bytes, bool at_end, size_t align) : bytes_(bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes + page_ - 1) / page_ * page_;
        if (span_ == 0) span_ = page_;
        void *m = mmap(nullptr, span_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<uint8_t *>(m);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + span_, page_, PROT_NONE);
        std::memset(base_ + page_, kPattern, span_);
        uint8_t *first = base_ + page_;
        data_ = at_end ? first + (span_ - bytes) / align * align : first;
    }
    ~Guarded() {
        if (base_) munmap(base_, span_ + 2 * page_);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    bool ok() const { return base_ != nullptr; }
    uint8_t *data() const { return data_; }
    template <typename T>
    T *as() const {
        return reinterpret_cast<T *>(data_);
    }
    // Makes the usable pages read-only (or writable again).
    void read_only(bool on) { mprotect(base_ + page_, span_, on ? PROT_READ : PROT_READ | PROT_WRITE); }
    // Whether the bytes around the usable area still hold the pattern.
    bool margins_intact() const {
        for (uint8_t *p = base_ + page_; p < data_; ++p)
            if (*p != kPattern) return false;
        for (uint8_t *p = data_ + bytes_; p < base_ + page_ + span_; ++p)
            if (*p != kPattern) return false;
        return true;
    }
    bool holds(const uint8_t *p) const { return p >= base_ && p < base_ + span_ + 2 * page_; }

private:
    size_t bytes_, page_ = 0, span_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

// A touched guard page ends the program with a line that says which buffer
// was overrun; the sanitizers, when present, report it with a stack instead.
const Guarded *g_regions[3];
const char *const g_region_names[3] = {"the effect's block", "the input block", "the output block"};

extern "C" void on_fault(int, siginfo_t *si, void *) {
    const auto *addr = static_cast<const uint8_t *>(si->si_addr);
    const char *what = "memory outside every buffer";
    for (int k = 0; k < 3; ++k)
        if (g_regions[k] != nullptr && g_regions[k]->holds(addr)) what = g_region_names[k];
    const char head[] = "stray access next to ";
    (void)!write(STDERR_FILENO, head, sizeof head - 1);
    (void)!write(STDERR_FILENO, what, std::strlen(what));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(3);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
const bool g_handler = [] {
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    return true;
}();
#endif

// One session with every buffer against its guard pages on the given side.
// The output block holds exactly 2 x frames words of the largest call, so
// smaller calls also leave a tail that must keep its pattern.
void guarded_session(const Variant &v, bool at_end, bool in_place) {
    const int32_t ch = v.channels();
    const vs_info info = make_info(v);
    Guarded block(block_bytes(), at_end, 8);
    ASSERT_TRUE(block.ok());
    g_regions[0] = &block;
    ASSERT_EQ(ulo_vs_init(block.data(), &info), 0) << v.name();
    ASSERT_EQ(ulo_vs_set_mode(block.data(), v.mode), 0) << v.name();
    ulo_vs_ramp_up(block.data());
    uint32_t seed = 11;
    // Counts: odd, a partial last frame, 0 frames, one more than a block.
    for (int32_t frames : {1, 255, 4097}) {
        for (int32_t extra : {0, ch - 1}) {
            const int32_t count = frames * ch + extra;
            const size_t out_words = 2 * static_cast<size_t>(frames);
            if (in_place) {
                Guarded io(static_cast<size_t>(count) * 4, at_end, 4);
                ASSERT_TRUE(io.ok());
                g_regions[1] = g_regions[2] = &io;
                fill_input(io.as<int32_t>(), static_cast<size_t>(count), seed);
                ASSERT_EQ(ulo_vs_process(block.data(), io.as<int32_t>(), io.as<int32_t>(), count), 0);
                ASSERT_TRUE(io.margins_intact()) << v.name() << ", count " << count;
            } else {
                Guarded in(static_cast<size_t>(count) * 4, at_end, 4);
                Guarded out(out_words * 4, at_end, 4);
                ASSERT_TRUE(in.ok() && out.ok());
                g_regions[1] = &in;
                g_regions[2] = &out;
                fill_input(in.as<int32_t>(), static_cast<size_t>(count), seed);
                in.read_only(true);
                ASSERT_EQ(ulo_vs_process(block.data(), in.as<int32_t>(), out.as<int32_t>(), count), 0);
                ASSERT_TRUE(out.margins_intact()) << v.name() << ", count " << count;
            }
            g_regions[1] = g_regions[2] = nullptr;
        }
        if (frames == 255) {
            ASSERT_EQ(ulo_vs_set_mode(block.data(), 1 - v.mode), 0);
            ASSERT_EQ(ulo_vs_reset(block.data()), 0);
            ulo_vs_ramp_down(block.data());
        }
    }
    ASSERT_TRUE(block.margins_intact()) << v.name();
    g_regions[0] = nullptr;
}

class GuardPages : public testing::TestWithParam<bool> {};

TEST_P(GuardPages, EveryVariantStaysInsideItsBuffers) {
    const bool at_end = GetParam();
    testing::internal::CaptureStdout();  // pass-through of 5.1 and the like says why it does nothing
    for (const Variant &v : all_variants()) {
        guarded_session(v, at_end, false);
        if (HasFatalFailure()) break;
        guarded_session(v, at_end, true);
        if (HasFatalFailure()) break;
    }
    testing::internal::GetCapturedStdout();
}

// A count of zero frames with buffers of one word: nothing read past the
// count, nothing written.
TEST(GuardPagesEdge, ZeroFramesTouchesNoOutput) {
    const Variant v{.mask = 0x63f};
    const vs_info info = make_info(v);
    Guarded block(block_bytes(), true, 8);
    Guarded in(4 * 7, true, 4), out(4, true, 4);
    ASSERT_TRUE(block.ok() && in.ok() && out.ok());
    testing::internal::CaptureStdout();
    ASSERT_EQ(ulo_vs_init(block.data(), &info), 0);
    testing::internal::GetCapturedStdout();
    uint32_t seed = 3;
    fill_input(in.as<int32_t>(), 7, seed);
    in.read_only(true);
    for (int32_t count : {0, 1, 7}) EXPECT_EQ(ulo_vs_process(block.data(), in.as<int32_t>(), out.as<int32_t>(), count), 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out.data()[k], kPattern);
    EXPECT_TRUE(out.margins_intact() && block.margins_intact());
}

INSTANTIATE_TEST_SUITE_P(Sides, GuardPages, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "AtEnd" : "AtStart"; });

}  // namespace
