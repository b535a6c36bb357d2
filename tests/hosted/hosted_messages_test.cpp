// The hosted copy of the library: every line reaches the front-end's sink,
// without its newline, and nothing reaches standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/say.h"
#include "ulo_vs.h"

namespace {
std::vector<std::string> g_lines;
}

void ulo::hosted_message(const char *line) { g_lines.emplace_back(line); }

namespace {

struct alignas(8) block {
    uint8_t bytes[200000];
};

TEST(HostedMessages, LinesGoToTheSinkNotToStandardOutput) {
    static block b;
    vs_info info{};
    info.ch_mask = 0x3;
    info.sample_rate = 48000;
    g_lines.clear();
    testing::internal::CaptureStdout();
    ulo_vs_init(b.bytes, &info);                  // prints its buffer size
    ulo_vs_process(b.bytes, nullptr, nullptr, 2);  // refused: null buffers
    ulo_vs_init(nullptr, &info);                   // refused: null handle
    int32_t words[16]{};
    ulo_vs_process(b.bytes, words, words, -1);     // refused: negative count
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::vector<std::string> want = {
        "buffer size : 8192",
        "[ulo_vs_process] in or out is null!",
        "[ulo_vs_init] vs_hanld or temp_buffer or vs_info is null!",
        "[ulo_vs_process] count(-1) is negative!",
    };
    EXPECT_EQ(g_lines, want);
}

TEST(HostedMessages, ALongLineIsCutNotOverrun) {
    g_lines.clear();
    const std::string longer(2 * ulo::kSayLineMax, 'x');
    ulo::sayf("%s\n", longer.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], longer.substr(0, ulo::kSayLineMax - 1));
}

}  // namespace
