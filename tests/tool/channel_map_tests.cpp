// Channel maps in every container, as ffmpeg writes them: one tone burst a
// channel, in each layout the effect takes, must come out on its side of
// the stereo result (left channels louder on the left, right ones on the
// right, centre ones in the middle). Counts that no map tells apart are
// refused with the --layout names that fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_harness.h"

using namespace tooltest;

namespace {

struct layout_row {
    std::string name;
    std::vector<std::string> channels;  // ffmpeg's order
};

const std::vector<layout_row> &effect_layouts() {
    static const std::vector<layout_row> rows = {
        {"quad", {"FL", "FR", "BL", "BR"}},
        {"quad(side)", {"FL", "FR", "SL", "SR"}},
        {"4.0", {"FL", "FR", "FC", "BC"}},
        {"5.0", {"FL", "FR", "FC", "BL", "BR"}},
        {"5.0(side)", {"FL", "FR", "FC", "SL", "SR"}},
        {"4.1", {"FL", "FR", "FC", "LFE", "BC"}},
        {"5.1", {"FL", "FR", "FC", "LFE", "BL", "BR"}},
        {"5.1(side)", {"FL", "FR", "FC", "LFE", "SL", "SR"}},
        {"6.0", {"FL", "FR", "FC", "BC", "SL", "SR"}},
        {"hexagonal", {"FL", "FR", "FC", "BL", "BR", "BC"}},
        {"6.1", {"FL", "FR", "FC", "LFE", "BC", "SL", "SR"}},
        {"6.1(back)", {"FL", "FR", "FC", "LFE", "BL", "BR", "BC"}},
        {"7.0", {"FL", "FR", "FC", "BL", "BR", "SL", "SR"}},
        {"7.1", {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}},
    };
    return rows;
}

constexpr double kSlot = 0.25;  // seconds a channel; its burst from 0.05 to 0.2

// ffmpeg writes `layout` with one burst a channel (1 kHz, 80 Hz in the LFE).
bool make_bursts(const std::string &path, const layout_row &l, const std::string &codec) {
    std::string exprs;
    for (size_t k = 0; k < l.channels.size(); ++k) {
        std::ostringstream e;
        e << (k ? "|" : "") << "if(between(t\\," << k * kSlot + 0.05 << "\\," << k * kSlot + 0.2
          << ")\\,0.3*sin(2*PI*" << (l.channels[k] == "LFE" ? 80 : 1000) << "*t)\\,0)";
        exprs += e.str();
    }
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -hide_banner -loglevel quiet -y -f lavfi -i \"aevalsrc=exprs=" << exprs
        << ":s=48000:d=" << kSlot * static_cast<double>(l.channels.size()) << ":c=" << l.name << "\" -c:a " << codec
        << " '" << path << "'";
    return std::system(cmd.str().c_str()) == 0;
}

// Left over right in dB in each channel's slot of a stereo result.
std::vector<double> balance(const audio &out, size_t slots) {
    std::vector<double> db;
    for (size_t k = 0; k < slots; ++k) {
        double l = 1e-30, r = 1e-30;
        const int64_t a = static_cast<int64_t>((static_cast<double>(k) * kSlot + 0.05) * out.rate);
        const int64_t b = std::min<int64_t>(out.frames(), static_cast<int64_t>((static_cast<double>(k) * kSlot + 0.24) * out.rate));
        for (int64_t i = a; i < b; ++i) {
            l += std::pow(static_cast<double>(out.words[static_cast<size_t>(2 * i)]), 2);
            r += std::pow(static_cast<double>(out.words[static_cast<size_t>(2 * i + 1)]), 2);
        }
        db.push_back(10 * std::log10(l / r));
    }
    return db;
}

std::string routing(const layout_row &l, const std::vector<double> &db, bool &ok) {
    std::ostringstream s;
    ok = true;
    for (size_t k = 0; k < l.channels.size(); ++k) {
        const std::string &c = l.channels[k];
        const bool left = c == "FL" || c == "BL" || c == "SL", right = c == "FR" || c == "BR" || c == "SR";
        // Each burst has its own pitch: a centre channel comes out up to
        // 2 dB to one side, a side channel at least 2.8 dB (quad's front pair).
        const bool good = left ? db[k] > 2.5 : right ? db[k] < -2.5 : std::fabs(db[k]) < 2.5;
        ok = ok && good;
        s << c << (db[k] >= 0 ? "+" : "") << std::round(db[k] * 10) / 10 << (good ? " " : "! ");
    }
    return s.str();
}

struct container {
    std::string ext, codec;
};
void PrintTo(const container &c, std::ostream *os) { *os << c.ext; }

class RenderChannelMaps : public ::testing::TestWithParam<container> {};

}  // namespace

TEST_P(RenderChannelMaps, EveryBurstComesOutOnItsSide) {
    const container &c = GetParam();
    const std::string dir = scratch_dir("maps-" + c.ext);
    for (const layout_row &l : effect_layouts()) {
        const std::string in = dir + "/in." + c.ext;
        ASSERT_TRUE(make_bursts(in, l, c.codec)) << l.name;
        const run_result got = run_tool({in, dir + "/out.wav"});
        ASSERT_EQ(got.status, 0) << c.ext << " " << l.name << ": " << got.err;
        // The summary names the file's layout as ffmpeg does, not only the
        // effect's mask (a hexagonal file is not "6.0"). FLAC's own orders
        // and the CAF and AIFF layout tags do not tell a side pair from a
        // back pair, so "(side)" may come or go.
        std::vector<std::string> names = {l.name};
        if (const size_t at = l.name.find("(side)"); at != std::string::npos)
            names.push_back(l.name.substr(0, at));
        else
            names.push_back(l.name + "(side)");
        bool named = false;
        for (const std::string &n : names) named = named || got.err.find("(" + n + " to stereo,") != std::string::npos;
        EXPECT_TRUE(named) << c.ext << " " << l.name << ": " << got.err;
        bool ok = false;
        const std::string table = routing(l, balance(read_audio(dir + "/out.wav"), l.channels.size()), ok);
        EXPECT_TRUE(ok) << c.ext << " " << l.name << ": " << table;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, RenderChannelMaps,
                         ::testing::Values(container{"wav", "pcm_s24le"}, container{"w64", "pcm_s24le"},
                                           container{"flac", "flac"}, container{"caf", "pcm_s24be"},
                                           container{"aiff", "pcm_s24be"}),
                         [](const auto &info) { return info.param.ext; });

// A container without channel maps (AU): 6 and 8 channels are 5.1 and 7.1,
// other counts are refused with the layouts that have as many channels; a
// layout the effect does not take names the ones it does, and --layout only
// where a layout name has that many channels.
TEST(RenderChannelCounts, AmbiguousCountsAreRefusedWithTheLayoutsThatFit) {
    const std::string dir = scratch_dir("maps-counts");
    const std::string takes = "stereo, quad, quad+lfe, 4.0, 4.1, 5.0, 5.1, 6.0, 6.1, 7.0, 7.1";
    for (const layout_row &l : effect_layouts()) {
        const std::string in = dir + "/in.au";
        ASSERT_TRUE(make_bursts(in, l, "pcm_s24be")) << l.name;
        const run_result got = run_tool({in, dir + "/out.wav", "--quiet"});
        const size_t n = l.channels.size();
        if (n == 6 && l.name != "5.1" && l.name != "5.1(side)") continue;  // 5.1 by its count, whatever it holds
        if (n == 6 || n == 8) {
            ASSERT_EQ(got.status, 0) << l.name << ": " << got.err;
            bool ok = false;
            const std::string table = routing(l, balance(read_audio(dir + "/out.wav"), n), ok);
            EXPECT_TRUE(ok) << l.name << ": " << table;
            continue;
        }
        const std::string which = n == 4   ? "quad, quad(side), 4.0 or surround"
                                  : n == 5 ? "4.1, 5.0, 5.0(side), quad+lfe or surround+lfe"
                                           : "6.1, 6.1(back) or 7.0";
        EXPECT_EQ(got.status, 1) << l.name;
        EXPECT_EQ(got.err, "orbisphonic-render: cannot render '" + in + "': " + std::to_string(n) +
                               " channels and no channel map that says which; give --layout " + which + "\n")
            << l.name;
    }
    // Maps of layouts the effect does not take.
    const std::vector<std::pair<layout_row, std::string>> others = {
        {{"2.1", {"FL", "FR", "LFE"}}, "its channels FL FR LFE are not a layout the effect takes; it takes " + takes},
        {{"3.0", {"FL", "FR", "FC"}}, "its channels FL FR FC are not a layout the effect takes; it takes " + takes},
        {{"3.1", {"FL", "FR", "FC", "LFE"}},
         "its channels FL FR FC LFE are not a layout the effect takes; it takes " + takes +
             " (or give --layout quad, quad(side), 4.0 or surround)"},
    };
    for (const container &c : {container{"wav", "pcm_s16le"}, container{"flac", "flac"},
                               container{"caf", "pcm_s16be"}, container{"aiff", "pcm_s16be"}}) {
        for (const auto &[l, message] : others) {
            const std::string in = dir + "/other." + c.ext;
            ASSERT_TRUE(make_bursts(in, l, c.codec)) << l.name;
            const run_result got = run_tool({in, dir + "/out.wav"});
            EXPECT_EQ(got.status, 1) << c.ext << " " << l.name;
            EXPECT_EQ(got.err, "orbisphonic-render: cannot render '" + in + "': " + message + "\n") << c.ext;
        }
    }
}
