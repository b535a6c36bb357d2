// orbisphonic-render as a user meets it: usage, errors, layouts, rates,
// settings, fades, block sizes, formats, the temporary output and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_harness.h"

using namespace tooltest;

namespace {

const std::string kLayouts =
    "stereo, quad, quad+lfe, 4.0, 4.1, 5.0, 5.1, 6.0, 6.1, 7.0, 7.1";
// The names --layout takes: ffmpeg's, then the tool's own.
const std::string kLayoutNames =
    "mono, stereo, quad, quad(side), 4.0, 4.1, 5.0, 5.0(side), 5.1, 5.1(side), 6.0, hexagonal, 6.1, 6.1(back), "
    "7.0, 7.1, quad+lfe, surround, surround+lfe";

audio stereo_noise(int64_t frames, int rate = 48000, uint32_t seed = 1) {
    audio a;
    a.rate = rate;
    a.words = noise_words(frames * 2, 0.5, seed);
    return a;
}

audio multich_noise(int channels, int64_t frames, uint32_t seed = 7) {
    audio a;
    a.channels = channels;
    a.words = noise_words(frames * channels, 0.25, seed);
    return a;
}

// The one line the tool writes on standard error for a failure.
std::string line(const std::string &msg) { return "orbisphonic-render: " + msg + "\n"; }

double rms(const std::vector<int32_t> &w) {
    double s = 0;
    for (int32_t v : w) s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(w.size()));
}

}  // namespace

TEST(RenderUsage, HelpGoesToStandardOutputAndSucceeds) {
    for (const char *flag : {"--help", "-h"}) {
        run_result r = run_tool({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: orbisphonic-render IN OUT [options]\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--set FIELD=V0[,V1]"), std::string::npos);
        EXPECT_EQ(r.err, "");
        // The input layouts name every --layout name, and the choices that
        // take stereo only are marked.
        const size_t at = r.out.find("Input layouts:"), end = r.out.find("\n\n", at);
        ASSERT_NE(at, std::string::npos);
        std::string para = r.out.substr(at, end - at);
        std::replace(para.begin(), para.end(), '\n', ' ');
        for (const char *name : {"stereo,", "quad,", "quad(side),", "4.0,", "4.1,", "5.0,", "5.0(side),", "5.1,",
                                 "5.1(side),", "6.0,", "hexagonal,", "6.1,", "6.1(back),", "7.0,", "7.1,",
                                 "quad+lfe,", "surround,", "surround+lfe,", "and mono,"})
            EXPECT_NE(para.find(std::string(" ") + name), std::string::npos) << name << " in " << para;
        EXPECT_NE(para.find("--strategy speaker, --strategy bypass, --preset speaker and --set override=4 take "
                            "stereo input only"),
                  std::string::npos)
            << para;
        EXPECT_NE(r.out.find("4 pass-through (stereo input only)"), std::string::npos);
        EXPECT_NE(r.out.find("(speaker and bypass take"), std::string::npos);
    }
}

// Every bad use exits with 2, says why in one line and writes nothing.
TEST(RenderUsage, BadUsageExitsWithTwoAndOneLine) {
    const std::string dir = scratch_dir("usage");
    const std::string in = dir + "/in.wav", out = dir + "/out.wav";
    write_audio(in, stereo_noise(1000));
    audio six = multich_noise(6, 1000);
    write_audio(dir + "/six.wav", six);
    audio flt = stereo_noise(1000);
    flt.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    write_audio(dir + "/float.wav", flt);
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<row> rows = {
        {{}, "missing IN and OUT (see --help)"},
        {{in}, "missing OUT (see --help)"},
        {{in, out, "extra"}, "too many arguments: 'extra' (see --help)"},
        {{in, out, "--bogus"}, "unknown option '--bogus' (see --help)"},
        {{in, out, "--quiet=1"}, "--quiet takes no value (see --help)"},
        {{in, out, "--layout", "9.1"}, "unknown layout '9.1'; layouts: " + kLayoutNames + " (see --help)"},
        {{in, out, "--strategy", "loud"}, "--strategy takes headphone, speaker or bypass, not 'loud' (see --help)"},
        {{in, out, "--mode", "2"}, "--mode takes 0 or 1, not '2' (see --help)"},
        {{in, out, "--preset", "club"}, "unknown preset 'club'; presets: headphone, speaker (see --help)"},
        {{in, out, "--block", "0"}, "--block takes a frame count from 1 to 1048576, not '0' (see --help)"},
        {{in, out, "--block", "12x"}, "--block takes a frame count from 1 to 1048576, not '12x' (see --help)"},
        {{in, out, "--block", "1048577"}, "--block takes a frame count from 1 to 1048576, not '1048577' (see --help)"},
        {{in, out, "--block"}, "--block needs a value (see --help)"},
        {{in, out, "--format", "pcm8"}, "--format takes pcm16, pcm24, pcm32 or float, not 'pcm8' (see --help)"},
        {{in, out, "--set", "room=3"}, "--set room: 3 is outside 0..2 (see --help)"},
        {{in, out, "--set", "shelf_type=0,-1"}, "--set shelf_type: -1 is outside 0..2 (see --help)"},
        {{in, out, "--set", "post_gain=40000"}, "--set post_gain: 40000 is outside -32768..32767 (see --help)"},
        {{in, out, "--set", "post_gain=loud"}, "--set post_gain: 'loud' is not an integer (see --help)"},
        {{in, out, "--set", "override=1,2"}, "--set override takes one value, not '1,2' (see --help)"},
        {{in, out, "--set", "post_gain"}, "--set takes FIELD=V0[,V1], not 'post_gain' (see --help)"},
        {{in, out, "--set", "volume=3"},
         "unknown field 'volume' for --set; fields: delay_gain_front, delay_gain_back, room, shelf_type, "
         "no_damp, sur_enh, cross_level, direct_gain, post_gain, override (see --help)"},
        {{in, in}, "OUT '" + in + "' is the same file as IN (see --help)"},
        {{in, dir + "/./in.wav"}, "OUT '" + dir + "/./in.wav' is the same file as IN (see --help)"},
        {{in, dir + "/out.mp9"},
         "cannot tell the file type of '" + dir +
             "/out.mp9' from its name; use .wav, .wave, .rf64, .w64, .flac, .aiff, .aif, .caf, .au, .snd, .ogg, .opus, .mp3 "
             "or --type (see "
             "--help)"},
        {{in, out, "--set", "override=5"}, "--set override: 5 is outside 0..4 (see --help)"},
        {{in, out, "--set", "override=-1"}, "--set override: -1 is outside 0..4 (see --help)"},
        {{in, out, "--set", "override=100"}, "--set override: 100 is outside 0..4 (see --help)"},
        {{in, out, "--layout", "mono"}, "--layout mono has 1 channel but '" + in + "' has 2 (see --help)"},
        {{in, out, "--quality", "11"}, "--quality takes 0 (smallest) to 10 (best), not '11' (see --help)"},
        {{dir + "/six.wav", out, "--layout", "7.1"},
         "--layout 7.1 has 8 channels but '" + dir + "/six.wav' has 6 (see --help)"},
        {{dir + "/float.wav", dir + "/out.flac"},
         "FLAC files cannot hold float samples; choose another --format or file type (see --help)"},
    };
    for (const auto &r : rows) {
        run_result got = run_tool(r.args);
        EXPECT_EQ(got.status, 2) << r.message;
        EXPECT_EQ(got.err, line(r.message));
        EXPECT_EQ(got.out, "");
        EXPECT_FALSE(exists(out)) << r.message;
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"float.wav", "in.wav", "six.wav"}));
}

// Failures found in the files or in the effect exit with 1, leave no output
// and no temporary file behind, and keep an existing OUT as it was.
TEST(RenderErrors, FailuresExitWithOneAndWriteNothing) {
    const std::string dir = scratch_dir("errors");
    const std::string out = dir + "/out.wav";
    write_audio(dir + "/stereo.wav", stereo_noise(1000));
    audio hi = stereo_noise(1000, 96000);
    write_audio(dir + "/hi.wav", hi);
    write_audio(dir + "/three.wav", multich_noise(3, 1000));
    write_audio(dir + "/six.wav", multich_noise(6, 1000));
    audio empty;
    write_audio(dir + "/empty.wav", empty);
    write_text(dir + "/text.wav", "this is not audio, only words\n");
    write_text(dir + "/zero.wav", "");
    std::filesystem::create_directories(dir + "/folder.wav");

    struct row {
        std::vector<std::string> args;
        std::string message;  // whole line, or its start when prefix is set
        bool prefix = false;
    };
    const std::string s = dir + "/stereo.wav";
    const std::vector<row> rows = {
        {{dir + "/missing.wav", out}, "cannot open '" + dir + "/missing.wav': No such file or directory"},
        {{dir + "/folder.wav", out}, "cannot open '" + dir + "/folder.wav': it is a folder"},
        {{dir + "/text.wav", out}, "cannot read '" + dir + "/text.wav': ", true},
        {{dir + "/empty.wav", out}, "cannot use '" + dir + "/empty.wav': it holds no audio"},
        {{dir + "/zero.wav", out}, "cannot use '" + dir + "/zero.wav': it holds no audio"},
        {{s, dir + "/nowhere/out.wav"}, "cannot write in '" + dir + "/nowhere': No such file or directory"},
        {{s, dir + "/folder.wav"}, "cannot write '" + dir + "/folder.wav': it is a folder"},
        {{dir + "/three.wav", out},
         "cannot render '" + dir + "/three.wav': 3 channels and no channel map; the effect takes " + kLayouts},
        {{dir + "/hi.wav", out, "--no-resample"},
         "cannot render '" + dir +
             "/hi.wav': its rate is 96000 Hz and the effect takes 44100 or 48000 Hz (without --no-resample it is resampled)"},
        {{dir + "/six.wav", out, "--strategy", "bypass", "--level", "library"},
         "cannot render '" + dir + "/six.wav': pass-through takes stereo input only and it is 5.1"},
        {{dir + "/six.wav", out, "--set", "override=4"},
         "cannot render '" + dir + "/six.wav': pass-through takes stereo input only and it is 5.1"},
        // Settings the effect refuses: the reason in plain words and the
        // values as given, the effect's own line after it.
        {{s, out, "--set", "delay_gain_front=-100"},
         "cannot render '" + s + "': delay_gain_front is -100 in mode 0; the effect takes 0 to 32767 (the effect says: "
         "delay gain fail!delay_gain_front(0xffffff9c), delay_gain_back(0x3333))"},
        {{s, out, "--mode", "1", "--set", "delay_gain_back=0,-1"},
         "cannot render '" + s + "': delay_gain_back is -1 in mode 1; the effect takes 0 to 32767 (the effect says: "
         "delay gain fail!delay_gain_front(0x3333), delay_gain_back(0xffffffff))"},
        {{s, out, "--set", "sur_enh=2,0"},
         "cannot render '" + s + "': sur_enh is 2 in mode 0; the effect takes 0 or 1 (the effect says: sur_enh check fail!",
         true},
        {{s, out, "--mode", "1", "--set", "sur_enh=0,-1"},
         "cannot render '" + s + "': sur_enh is -1 in mode 1; the effect takes 0 or 1 (the effect says: sur_enh check fail!",
         true},
        {{dir + "/six.wav", out, "--strategy", "speaker"},
         "cannot render '" + dir + "/six.wav': --strategy speaker takes stereo input only; this file is 5.1 (the effect "
         "says: [init_process] apply_speaker_strategy fail, ch_mask:  63; [ulo_vs_set_mode] init_process fail)"},
        {{dir + "/six.wav", out, "--preset", "speaker"},
         "cannot render '" + dir + "/six.wav': the speaker preset takes stereo input only; this file is 5.1 (the "
         "effect says: [init_process] apply_speaker_strategy fail, ch_mask:  63; [ulo_vs_set_mode] init_process fail)"},
    };
    write_text(out, "old content");
    for (const auto &r : rows) {
        run_result got = run_tool(r.args);
        EXPECT_EQ(got.status, 1) << r.message;
        if (r.prefix) {
            EXPECT_EQ(got.err.rfind(line(r.message).substr(0, line(r.message).size() - 1), 0), 0u) << got.err;
            EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
        } else {
            EXPECT_EQ(got.err, line(r.message));
        }
        EXPECT_EQ(got.out, "") << r.message;
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"empty.wav", "folder.wav", "hi.wav", "out.wav",
                                                       "six.wav", "stereo.wav", "text.wav", "three.wav", "zero.wav"}));
    std::ifstream f(out);
    std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "old content");
}

// Every layout comes out as stereo at the input's rate and length, whether
// named with --layout, implied by the channel count or read from the file's
// channel map.
TEST(RenderLayouts, EveryLayoutRendersToStereoOfTheSameLength) {
    const std::string dir = scratch_dir("layouts");
    struct row {
        std::string name;
        int channels;
    };
    const std::vector<row> named = {{"stereo", 2}, {"quad", 4}, {"quad+lfe", 5}, {"4.0", 4}, {"4.1", 5},
                                    {"5.0", 5},    {"5.1", 6},  {"6.0", 6},      {"6.1", 7}, {"7.0", 7},
                                    {"7.1", 8},    {"surround", 4}, {"surround+lfe", 5}};
    const int64_t frames = 3001;  // not a multiple of the block
    for (const auto &r : named) {
        const std::string in = dir + "/in-" + r.name + ".wav", out = dir + "/out-" + r.name + ".wav";
        write_audio(in, multich_noise(r.channels, frames));
        run_result got = run_tool({in, out, "--layout", r.name, "--quiet"});
        ASSERT_EQ(got.status, 0) << r.name << ": " << got.err;
        audio o = read_audio(out);
        EXPECT_EQ(o.channels, 2) << r.name;
        EXPECT_EQ(o.rate, 48000) << r.name;
        EXPECT_EQ(o.frames(), frames) << r.name;
        EXPECT_GT(rms(o.words), 0.0) << r.name;
    }
    for (int ch : {2, 6, 8}) {  // counts that name a layout by themselves
        const std::string in = dir + "/count" + std::to_string(ch) + ".wav", out = dir + "/count-out.wav";
        audio a = multich_noise(ch, frames);
        a.rate = 44100;
        write_audio(in, a);
        run_result got = run_tool({in, out, "--quiet"});
        ASSERT_EQ(got.status, 0) << ch << ": " << got.err;
        audio o = read_audio(out);
        EXPECT_EQ(o.channels, 2);
        EXPECT_EQ(o.rate, 44100);
        EXPECT_EQ(o.frames(), frames);
    }
    // 5 channels with a WAVE_FORMAT_EXTENSIBLE map: 5.0 without --layout.
    audio five = multich_noise(5, frames);
    five.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    five.channel_map = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_LEFT,
                        SF_CHANNEL_MAP_REAR_RIGHT};
    write_audio(dir + "/five.wav", five);
    run_result got = run_tool({dir + "/five.wav", dir + "/five-out.wav", "--print-config", "--quiet"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("ch_mask           0x37 (5.0: FL FR FC BL BR)\n"), std::string::npos) << got.out;
    EXPECT_EQ(read_audio(dir + "/five-out.wav").frames(), frames);
}

// The channels are put into the effect's order: a file whose channel map
// lists them in another order renders exactly like the same audio stored
// in the canonical order. Side channels without back channels play the
// rear pair.
TEST(RenderLayouts, ChannelMapOrderDoesNotChangeTheResult) {
    const std::string dir = scratch_dir("chanmap");
    const int64_t frames = 2000;
    // Canonical 5.1 order: FL FR FC LFE BL BR.
    audio canon = multich_noise(6, frames, 11);
    write_audio(dir + "/canon.wav", canon);
    // The same channels stored as FL FC FR BL BR LFE, with a map saying so.
    const int from[6] = {0, 2, 1, 4, 5, 3};  // file channel k carries canonical channel from[k]
    audio shuffled = canon;
    shuffled.format = SF_FORMAT_CAF | SF_FORMAT_PCM_24;
    shuffled.channel_map = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_CENTER,     SF_CHANNEL_MAP_RIGHT,
                            SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_LFE};
    for (int64_t f = 0; f < frames; ++f)
        for (int k = 0; k < 6; ++k) shuffled.words[static_cast<size_t>(f * 6 + k)] = canon.words[static_cast<size_t>(f * 6 + from[k])];
    write_audio(dir + "/shuffled.caf", shuffled);
    // 5.1 with side channels in a WAVE_FORMAT_EXTENSIBLE file.
    audio side = canon;
    side.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    side.channel_map = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                        SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    write_audio(dir + "/side.wav", side);

    for (const char *name : {"canon.wav", "shuffled.caf", "side.wav"}) {
        run_result got = run_tool({dir + "/" + name, dir + "/out-" + name + ".wav", "--quiet"});
        ASSERT_EQ(got.status, 0) << name << ": " << got.err;
    }
    const audio a = read_audio(dir + "/out-canon.wav.wav");
    EXPECT_EQ(read_audio(dir + "/out-shuffled.caf.wav").words, a.words);
    EXPECT_EQ(read_audio(dir + "/out-side.wav.wav").words, a.words);
    // A misread order would be audible: swapping two inputs changes the output.
    audio swapped = canon;
    for (int64_t f = 0; f < frames; ++f)
        std::swap(swapped.words[static_cast<size_t>(f * 6 + 2)], swapped.words[static_cast<size_t>(f * 6 + 4)]);
    write_audio(dir + "/swapped.wav", swapped);
    ASSERT_EQ(run_tool({dir + "/swapped.wav", dir + "/out-swapped.wav", "--quiet"}).status, 0);
    EXPECT_NE(read_audio(dir + "/out-swapped.wav").words, a.words);
}

// Pass-through on stereo 24-bit PCM gives back every bit of the input, in
// the input's format; so does override 4 given with --set.
TEST(RenderSettings, BypassReproducesStereoPcmBitForBit) {
    const std::string dir = scratch_dir("bypass");
    audio a = stereo_noise(5000);
    a.words[0] = INT32_MIN;  // the 24-bit extremes survive too
    a.words[1] = 0x7fffff00;
    write_audio(dir + "/in.wav", a);
    for (const auto &args : std::vector<std::vector<std::string>>{{"--strategy", "bypass", "--level", "library"}, {"--set", "override=4"}}) {
        std::vector<std::string> cmd = {dir + "/in.wav", dir + "/out.wav", "--quiet", "--level", "library"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        run_result got = run_tool(cmd);
        ASSERT_EQ(got.status, 0) << got.err;
        audio o = read_audio(dir + "/out.wav");
        EXPECT_EQ(o.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        EXPECT_EQ(o.words, a.words);
    }
    // 16-bit input stays 16-bit and exact.
    audio b = stereo_noise(3000);
    for (auto &w : b.words) w &= ~0xffff;
    b.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    write_audio(dir + "/in16.flac", b);
    ASSERT_EQ(run_tool({dir + "/in16.flac", dir + "/out16.flac", "--strategy", "bypass", "--level", "library", "--quiet"}).status, 0);
    audio o16 = read_audio(dir + "/out16.flac");
    EXPECT_EQ(o16.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(o16.words, b.words);
}

// Rates other than 44100 and 48000 Hz are resampled for the effect and
// back: the result has the input's rate and length, carries the effect (it
// differs from the input far more than the round trip alone would) and, in
// pass-through, is the input again within the resampler's accuracy.
TEST(RenderRates, NinetySixKilohertzComesBackAtNinetySixWithTheEffect) {
    const std::string dir = scratch_dir("rates");
    audio a;
    a.rate = 96000;
    const int64_t frames = 96000 / 4;
    for (int64_t i = 0; i < frames; ++i) {  // 1 kHz on the left, 3 kHz on the right, -12 dBFS
        a.words.push_back(static_cast<int32_t>(std::lround(0.25 * 8388607 * std::sin(2 * M_PI * 1000.0 * i / 96000))) * 256);
        a.words.push_back(static_cast<int32_t>(std::lround(0.25 * 8388607 * std::sin(2 * M_PI * 3000.0 * i / 96000))) * 256);
    }
    write_audio(dir + "/in.wav", a);
    run_result fx = run_tool({dir + "/in.wav", dir + "/fx.wav"});
    ASSERT_EQ(fx.status, 0) << fx.err;
    EXPECT_EQ(fx.err.rfind("orbisphonic-render: resampling 96000 Hz to 48000 Hz for the effect and back\n", 0), 0u)
        << fx.err;
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/pass.wav", "--strategy", "bypass", "--level", "library", "--quiet"}).status, 0);
    const audio f = read_audio(dir + "/fx.wav"), p = read_audio(dir + "/pass.wav");
    EXPECT_EQ(f.rate, 96000);
    EXPECT_EQ(p.rate, 96000);
    EXPECT_EQ(f.frames(), frames);
    EXPECT_EQ(p.frames(), frames);
    auto diff_rms = [&](const audio &x) {
        std::vector<int32_t> d;
        for (size_t i = 2000; i < x.words.size() - 2000; ++i) d.push_back(x.words[i] - a.words[i]);  // skip edges
        return rms(d);
    };
    const double in_rms = rms(a.words);
    EXPECT_LT(diff_rms(p), in_rms * 1e-3);  // round trip alone: below -60 dB
    EXPECT_GT(diff_rms(f), in_rms * 0.1);   // with the effect: plainly different
    EXPECT_GT(rms(f.words), in_rms * 0.01);
}

// The ends of the range of rates the tool takes (8000 to 768000 Hz; the
// rates just outside are refused with the damaged files) render like any
// other rate, at the input's rate and length.
TEST(RenderRates, TheEndsOfTheAcceptedRangeRender) {
    const std::string dir = scratch_dir("rate-ends");
    for (int rate : {8000, 768000}) {
        write_audio(dir + "/in.wav", stereo_noise(4000, rate));
        run_result got = run_tool({dir + "/in.wav", dir + "/out.wav", "--quiet"});
        ASSERT_EQ(got.status, 0) << rate << ": " << got.err;
        const audio o = read_audio(dir + "/out.wav");
        EXPECT_EQ(o.rate, rate);
        EXPECT_EQ(o.frames(), 4000) << rate;
        EXPECT_GT(rms(o.words), 0.0) << rate;
    }
}

// The number of frames per call does not change the result, also for calls
// larger than the effect's own block.
TEST(RenderSettings, BlockSizeDoesNotChangeTheOutput) {
    const std::string dir = scratch_dir("block");
    write_audio(dir + "/in.wav", multich_noise(6, 12000));
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const audio ref = read_audio(dir + "/ref.wav");
    for (const char *block : {"1", "255", "4096", "4097", "20000", "1048576"}) {
        run_result got = run_tool({dir + "/in.wav", dir + "/out.wav", "--block", block, "--mode", "0", "--quiet"});
        ASSERT_EQ(got.status, 0) << block << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, ref.words) << "--block " << block;
    }
}

// The fades are the effect's ramp: in pass-through the output word of
// frame i is floor(input word x gain / 4096), the fade-in gain running
// 0, 1, ... 4096 from the first frame and the fade-out gain 4095 ... 0 over
// the last 4096 frames, the last frame silent; with any block length, down
// to one frame per call.
TEST(RenderSettings, FadesRampTheStartAndTheEnd) {
    const std::string dir = scratch_dir("fades");
    const int64_t frames = 10000;
    audio a = stereo_noise(frames);
    write_audio(dir + "/in.wav", a);
    auto scaled = [](int32_t w, int64_t g) { return static_cast<int32_t>((static_cast<int64_t>(w) * g) >> 12); };
    for (const char *block : {"300", "1"}) {
        SCOPED_TRACE(testing::Message() << "--block " << block);
        ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/in-out.wav", "--strategy", "bypass", "--level", "library", "--fade-in", "--format",
                            "pcm32", "--block", block, "--quiet"})
                      .status,
                  0);
        ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/out-out.wav", "--strategy", "bypass", "--level", "library", "--fade-out", "--format",
                            "pcm32", "--block", block, "--quiet"})
                      .status,
                  0);
        const audio fin = read_audio(dir + "/in-out.wav"), fout = read_audio(dir + "/out-out.wav");
        ASSERT_EQ(fin.frames(), frames);
        ASSERT_EQ(fout.frames(), frames);
        for (int64_t i = 0; i < frames; ++i) {
            const int64_t g_in = std::min<int64_t>(i, 4096);
            const int64_t g_out = i < frames - 4096 ? 4096 : frames - 1 - i;
            for (int c = 0; c < 2; ++c) {
                const size_t k = static_cast<size_t>(i * 2 + c);
                ASSERT_EQ(fin.words[k], scaled(a.words[k], g_in)) << "fade-in frame " << i;
                ASSERT_EQ(fout.words[k], scaled(a.words[k], g_out)) << "fade-out frame " << i;
            }
        }
        EXPECT_EQ(fout.words[static_cast<size_t>(frames * 2 - 2)], 0);
        EXPECT_EQ(fout.words[static_cast<size_t>(frames * 2 - 1)], 0);
    }
}

// --format picks the output samples; without it they follow the input.
TEST(RenderFormats, OutputSampleFormatFollowsInputOrFormat) {
    const std::string dir = scratch_dir("formats");
    audio a = stereo_noise(2000);
    write_audio(dir + "/in.wav", a);
    audio f = a;
    f.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    write_audio(dir + "/in-float.wav", f);
    struct row {
        std::string in, out, format;
        int expect;
    };
    const std::vector<row> rows = {
        {"in.wav", "a.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"in.wav", "b.wav", "pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.wav", "c.wav", "pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"in.wav", "d.wav", "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in.wav", "e.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in.wav", "f.aiff", "pcm16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"in-float.wav", "g.wav", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in-float.wav", "h.w64", "pcm24", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
    };
    for (const auto &r : rows) {
        std::vector<std::string> cmd = {dir + "/" + r.in, dir + "/" + r.out, "--strategy", "bypass", "--level", "library", "--quiet"};
        if (!r.format.empty()) cmd.insert(cmd.end(), {"--format", r.format});
        run_result got = run_tool(cmd);
        ASSERT_EQ(got.status, 0) << r.out << ": " << got.err;
        audio o = read_audio(dir + "/" + r.out);
        EXPECT_EQ(o.format, r.expect) << r.out;
        // 24-bit words pass exactly through every format that holds 24 bits;
        // 16-bit samples are the nearest step, saturated.
        if ((r.expect & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
            EXPECT_EQ(o.words, a.words) << r.out;
        } else {
            for (size_t i = 0; i < o.words.size(); ++i) {
                const double nearest = std::clamp(std::nearbyint(a.words[i] / 65536.0), -32768.0, 32767.0);
                ASSERT_EQ(o.words[i], static_cast<int32_t>(nearest) * 65536) << r.out;
            }
        }
    }
}

// Float input in [-1, 1] becomes the 24-bit word nearest to it.
TEST(RenderFormats, FloatInputIsRoundedToTwentyFourBits) {
    const std::string dir = scratch_dir("floatin");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open((dir + "/in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const float in[] = {0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -3.0f, 0.3f / 8388608.0f, 0.7f / 8388608.0f};
    sf_writef_float(f, in, 4);
    sf_close(f);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--format", "pcm32", "--quiet"})
                  .status,
              0);
    const std::vector<int32_t> want = {0x40000000, -0x40000000, 0x7fffff00, INT32_MIN, 0x7fffff00, INT32_MIN, 0, 256};
    EXPECT_EQ(read_audio(dir + "/out.wav").words, want);
}

// --print-config shows the record the effect is given; without OUT it
// stops there. Presets and --set change what is shown and what is heard.
TEST(RenderSettings, PrintConfigPresetsAndSet) {
    const std::string dir = scratch_dir("config");
    write_audio(dir + "/six.wav", multich_noise(6, 2000));
    write_audio(dir + "/two.wav", stereo_noise(2000));
    run_result got = run_tool({dir + "/six.wav", "--print-config", "--set", "room=2,0", "--set", "override=1",
                               "--set", "post_gain=1000", "--mode", "1"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out,
              "preset            headphone\n"
              "ch_mask           0x3f (5.1: FL FR FC LFE BL BR)\n"
              "sample_rate       48000\n"
              "aux               0\n"
              "strategy          0 (headphone)\n"
              "mode              1\n"
              "                  mode 0           mode 1          \n"
              "delay_gain_front  9830 (0.300)     13107 (0.400)   \n"
              "delay_gain_back   13107 (0.400)    16384 (0.500)   \n"
              "room              2                0               \n"
              "shelf_type        1                1               \n"
              "no_damp           0                0               \n"
              "sur_enh           0                1               \n"
              "cross_level       8192 (cross 0.75) 8192 (cross 0.75)\n"
              "direct_gain       8192 (0.250)     6554 (0.200)    \n"
              "post_gain         1000 (0.031)     1000 (0.031)    \n"
              "override          1 (no ambience)\n");
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"six.wav", "two.wav"}));
    // The speaker preset names the loudspeaker strategy.
    got = run_tool({dir + "/two.wav", "--print-config", "--preset", "speaker"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("strategy          1 (speaker)\n"), std::string::npos) << got.out;
    // What is set is what is heard: presets, modes and a --set each change the output.
    std::vector<std::vector<int32_t>> outs;
    for (const auto &extra : std::vector<std::vector<std::string>>{
             {}, {"--preset", "speaker"}, {"--mode", "1"}, {"--set", "post_gain=3000"}}) {
        std::vector<std::string> cmd = {dir + "/two.wav", dir + "/o.wav", "--quiet"};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        ASSERT_EQ(run_tool(cmd).status, 0);
        outs.push_back(read_audio(dir + "/o.wav").words);
    }
    for (size_t i = 1; i < outs.size(); ++i) EXPECT_NE(outs[i], outs[0]) << i;
}

// After a run the folder holds the input and the output only: the
// temporary file was renamed. The summary reports what was done; --quiet
// leaves standard error empty; without a terminal there is no progress bar,
// on a terminal there is one.
TEST(RenderOutput, SummaryProgressAndNoTemporaryLeft) {
    const std::string dir = scratch_dir("summary");
    audio a = stereo_noise(24000);
    a.words[10] = 0x40000000;  // peak in: -6.02 dBFS
    write_audio(dir + "/in.wav", a);
    run_result got = run_tool({dir + "/in.wav", dir + "/out.wav"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.find('\r'), std::string::npos);
    EXPECT_EQ(got.err.rfind("orbisphonic-render: wrote " + dir +
                                "/out.wav (stereo to stereo, preset headphone, strategy headphone, mode 0, 48000 Hz)\n"
                                "  frames           24000\n"
                                "  duration         0.500 s\n"
                                "  peak in          -6.02 dBFS\n"
                                "  peak out         ",
                            0),
              0u)
        << got.err;
    EXPECT_NE(got.err.find("\n  at 24-bit limit  0 samples\n  real-time factor "), std::string::npos) << got.err;
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav", "out.wav"}));

    got = run_tool({dir + "/in.wav", dir + "/out.wav", "--quiet"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");

    // Driven into the limit, the count says so.
    got = run_tool({dir + "/in.wav", dir + "/out.wav", "--set", "post_gain=32767"});
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.err.find("at 24-bit limit  0 samples"), std::string::npos) << got.err;

    got = run_tool({dir + "/in.wav", dir + "/tty.wav"}, true);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("\rorbisphonic-render: ["), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("100%"), std::string::npos) << got.err;
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav", "out.wav", "tty.wav"}));
}

// The built-in demonstration makes its clips and renders them.
TEST(RenderOutput, DemoMakesAndRendersItsClips) {
    const std::string dir = scratch_dir("demo") + "/demo";
    run_result got = run_tool({"--demo=" + dir, "--quiet"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"ident-7.1-headphone.wav", "ident-7.1.wav",
                                                       "ident-stereo-headphone.wav", "ident-stereo-speaker.wav",
                                                       "ident-stereo.wav"}));
    const audio clip = read_audio(dir + "/ident-7.1.wav");
    EXPECT_EQ(clip.channels, 8);
    // One burst per channel, in turn: in the first slot only FL sounds.
    const int64_t slot = clip.frames() / 8;
    for (int c = 0; c < 8; ++c) {
        double in_slot = 0, elsewhere = 0;
        for (int64_t i = 0; i < clip.frames(); ++i)
            (i / slot == c ? in_slot : elsewhere) += std::abs(static_cast<double>(clip.words[static_cast<size_t>(i * 8 + c)]));
        EXPECT_GT(in_slot, 0) << c;
        EXPECT_EQ(elsewhere, 0) << c;
    }
    const audio hp = read_audio(dir + "/ident-7.1-headphone.wav");
    EXPECT_EQ(hp.channels, 2);
    EXPECT_EQ(hp.frames(), clip.frames());
}

// A clip the demonstration cannot write stops it with the reason, and
// what stands in the clip's place is kept.
TEST(RenderOutput, DemoSaysWhyItCannotWriteAClip) {
    const std::string dir = scratch_dir("demo-blocked") + "/demo";
    std::filesystem::create_directories(dir + "/ident-7.1.wav");
    run_result got = run_tool({"--demo=" + dir, "--quiet"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, line("cannot write '" + dir + "/ident-7.1.wav': it is a folder"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/ident-7.1.wav"));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"ident-7.1.wav"}));
}

// An interrupted run removes its temporary file: nothing is written.
TEST(RenderOutput, InterruptedRunLeavesNothing) {
    const std::string dir = scratch_dir("interrupt");
    write_audio(dir + "/in.wav", multich_noise(8, 48000 * 20));
    run_result got = run_tool_interrupted({dir + "/in.wav", dir + "/out.wav", "--block", "1"}, dir);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.err, line("interrupted; nothing written"));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav"}));
}
