// The LV2 bundle in real hosts: lv2_validate on its Turtle, lv2apply and
// ffmpeg's lv2 filter against the renderer, switching the plugin off and on
// mid-file, a refused sample rate, and a PipeWire filter-chain sink.
//
// Bound: the plugin turns float samples into the effect's words exactly as
// the renderer does (nearest 24-bit step) and its output words back into
// floats, which is exact outside a fade. Written as float files the results
// agree bit for bit. A host that writes integer files converts once more:
// lv2apply writing 24-bit WAV through libsndfile scales by 2^23 - 1 rather
// than 2^23, one 24-bit step off near full scale. The bound is that step
// (2^-23 of full scale).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/level.h"
#include "host_harness.h"

using namespace hosttest;

namespace {

constexpr double kBound = 1.0 / 8388608.0;  // one 24-bit step

const std::string kBundle = ULO_LV2_BUNDLE_DIR;
const std::string kLv2Path = "LV2_PATH=" + std::filesystem::path(kBundle).parent_path().string();
const std::string kUri = "urn:orbisphonic:lv2:";

struct layout {
    const char *plugin;
    int channels;
    std::vector<int> map;
};

const layout kStereo{"stereo", 2, {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT}};
const layout k51{"5.1", 6,
                  {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                   SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT}};
const layout k71{"7.1", 8,
                  {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                   SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT,
                   SF_CHANNEL_MAP_SIDE_RIGHT}};

// ffmpeg's filter options take the URI with its colons escaped.
std::string ffmpeg_lv2(const layout &l, const std::string &controls = "") {
    std::string f = "lv2=p=urn\\\\:orbisphonic\\\\:lv2\\\\:" + std::string(l.plugin);
    if (!controls.empty()) f += ":c=" + controls;
    return f;
}

void require(const std::string &program) {
    ASSERT_TRUE(on_path(program)) << program << " is not installed; scripts/setup-deps.sh installs it";
}

// The renderer's default render (headphone preset, mode 0, the matched
// level) as float.
sound render(const std::string &in, const std::string &out) {
    const result r = run({ULO_RENDER_PATH, in, out, "--format", "float", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_sound(out);
}

// The plugin's output lags the input by its latency (the true-peak
// limiter's look-ahead at 44100 and 48000 Hz), which lv2apply and ffmpeg do
// not make up for; the renderer takes it off. So the plugin's output from
// frame kPluginLatency on is the renderer's, and the frames before it are
// silence.
constexpr int64_t kPluginLatency = ulo_front::true_peak_limiter::kLatency;

void expect_same(const sound &want, const sound &got, const std::string &what) {
    ASSERT_EQ(got.channels, 2) << what;
    ASSERT_EQ(got.rate, want.rate) << what;
    ASSERT_EQ(got.frames(), want.frames()) << what;
    const size_t lag = 2 * static_cast<size_t>(kPluginLatency);
    EXPECT_EQ(peak(sound{got.rate, 2, std::vector<double>(got.s.begin(), got.s.begin() + static_cast<std::ptrdiff_t>(lag))}), 0.0)
        << what;
    const double d = largest_difference(want.s, 0, got.s, lag, want.s.size() - lag);
    std::printf("%s: largest difference from the renderer %.3g of full scale (bound %.3g)\n", what.c_str(), d, kBound);
    EXPECT_LE(d, kBound) << what;
    EXPECT_GT(peak(got), 0.01) << what;  // not silence
}

}  // namespace

// ffmpeg's layouts whose channels the effect takes, by ffmpeg's names: the
// bundle offers a plugin for each of them and for nothing else.
const std::vector<std::string> kLayoutPlugins = {
    "mono", "stereo",    "quad", "quad(side)", "4.0",       "4.1", "5.0", "5.0(side)",
    "5.1",  "5.1(side)", "6.0",  "hexagonal",  "6.1", "6.1(back)", "7.0", "7.1"};

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, prefix.size(), prefix) == 0) v.push_back(text.substr(pos + prefix.size(), end - pos - prefix.size()));
        pos = end + 1;
    }
    return v;
}

TEST(Lv2Bundle, TurtlePassesLv2Validate) {
    require("lv2_validate");
    const result r = run({"lv2_validate", kBundle + "/manifest.ttl", kBundle + "/orbisphonic.ttl"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Found 0 errors"), std::string::npos) << r.out << r.err;
    require("lv2ls");
    std::vector<std::string> listed = lines_with(run({"lv2ls"}, {kLv2Path}).out, kUri);
    std::vector<std::string> want = kLayoutPlugins;
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
}

// What lv2info says of each plugin's ports: their symbols in index order,
// the input channels named as ffmpeg orders them, the switch designated
// lv2:enabled (hosts such as ffmpeg's "enable" expression rely on it) and
// the latency port designated lv2:latency. Hosts save and set controls by
// these symbols.
std::vector<std::string> ffmpeg_channels(const std::string &name);

TEST(Lv2Bundle, Lv2infoShowsEveryPluginsPortSymbolsAndDesignations) {
    require("lv2info");
    require("ffmpeg");
    for (const std::string &name : kLayoutPlugins) {
        const result r = run({"lv2info", kUri + name}, {kLv2Path});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        std::vector<std::string> want;
        for (std::string c : ffmpeg_channels(name)) {
            for (char &ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            want.push_back("in_" + c);
        }
        want.insert(want.end(), {"out_left", "out_right", "enabled"});
        if (name == "mono" || name == "stereo") want.insert(want.end(), {"strategy", "preset"});
        want.insert(want.end(), {"mode", "front_ambience", "rear_ambience", "direct", "crossfeed", "effect_level",
                                 "output_gain", "level_match", "latency"});
        std::vector<std::string> got;
        for (std::string sym : lines_with(r.out, "\t\tSymbol:      ")) got.push_back(sym);
        EXPECT_EQ(got, want) << name;
        // The designation follows the symbol within a port's lines.
        const size_t en = r.out.find("Symbol:      enabled\n");
        ASSERT_NE(en, std::string::npos) << name;
        const size_t next_port = r.out.find("\tPort ", en);
        const std::string enabled_port = r.out.substr(en, next_port - en);
        EXPECT_NE(enabled_port.find("Designation: http://lv2plug.in/ns/lv2core#enabled"), std::string::npos)
            << name << "\n" << enabled_port;
        const size_t lat = r.out.find("Symbol:      latency\n");
        ASSERT_NE(lat, std::string::npos) << name;
        EXPECT_NE(r.out.find("Designation: http://lv2plug.in/ns/lv2core#latency", lat), std::string::npos) << name;
    }
}

// A layout's channels in ffmpeg's order, as ffmpeg itself lists them
// ("5.1(side)      FL+FR+FC+LFE+SL+SR").
std::vector<std::string> ffmpeg_channels(const std::string &name) {
    static const std::string table = run({"ffmpeg", "-hide_banner", "-layouts"}).out;
    for (const std::string &line : lines_with(table, name + " ")) {
        const size_t from = line.find_first_not_of(' ');
        if (from == std::string::npos) continue;
        std::vector<std::string> v;
        std::string rest = line.substr(from) + "+";
        for (size_t p = 0, q; (q = rest.find('+', p)) != std::string::npos; p = q + 1) v.push_back(rest.substr(p, q - p));
        return v;
    }
    return {};
}

// The filter before ffmpeg's lv2 filter that hands it the file's channels in
// the file's order: ffmpeg gives a plugin of N inputs its default layout of
// N channels and would remix any other layout into that one (quad into 4.0);
// channelmap only renames the channels, in order.
std::string ffmpeg_in_order(size_t channels) { return "channelmap=channel_layout=" + std::to_string(channels) + "c,"; }

double energy(const sound &a, int channel, int64_t from, int64_t to) {
    double e = 0;
    for (int64_t f = from; f < to; ++f) {
        const double x = a.s[static_cast<size_t>(f * a.channels + channel)];
        e += x * x;
    }
    return e;
}

// Every plugin in lv2apply and in ffmpeg, on a file ffmpeg wrote in the
// plugin's layout with a tone burst on one channel after another: each
// burst comes out on its own side (left channels louder on the left, right
// ones on the right, centre, back centre and LFE alike on both), and the
// whole output is the renderer's with --layout of the same name.
TEST(Lv2Hosts, EveryLayoutsPluginPutsEachChannelOnItsSide) {
    require("lv2apply");
    require("ffmpeg");
    const std::string dir = scratch_dir("layouts");
    constexpr double kSlot = 0.25;  // seconds per channel's burst
    for (const std::string &name : kLayoutPlugins) {
        const std::vector<std::string> channels = ffmpeg_channels(name);
        ASSERT_FALSE(channels.empty()) << "ffmpeg has no layout " << name;
        std::string expr;
        for (size_t k = 0; k < channels.size(); ++k) {
            const double f = channels[k] == "LFE" ? 80.0 : 1000.0;
            expr += (k ? "|" : "") + std::string("0.4*sin(2*PI*") + std::to_string(f) + "*t)*between(t\\," +
                    std::to_string(k * kSlot + 0.05) + "\\," + std::to_string(k * kSlot + 0.2) + ")";
        }
        const std::string in = dir + "/in-" + name + ".wav";
        const result gen = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "aevalsrc=" + expr + ":c=" + name + ":s=48000:d=" + std::to_string(kSlot * channels.size()),
                                "-c:a", "pcm_f32le", in});
        ASSERT_EQ(gen.status, 0) << gen.err;
        const std::string want_file = dir + "/render-" + name + ".wav";
        const result rr = run({ULO_RENDER_PATH, in, want_file, "--layout", name, "--format", "float", "--quiet"});
        ASSERT_EQ(rr.status, 0) << rr.err;
        const sound want = read_sound(want_file);

        const std::string a = dir + "/lv2apply-" + name + ".wav";
        const result ra = run({"lv2apply", "-i", in, "-o", a, kUri + name}, {kLv2Path});
        ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
        const std::string f = dir + "/ffmpeg-" + name + ".wav";
        const result rf = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-af",
                               ffmpeg_in_order(channels.size()) + "lv2=p=urn\\\\:orbisphonic\\\\:lv2\\\\:" + name,
                               "-c:a", "pcm_f32le", f},
                              {kLv2Path});
        ASSERT_EQ(rf.status, 0) << rf.out << rf.err;
        for (const auto &[host, file] : {std::pair{"lv2apply", a}, std::pair{"ffmpeg", f}}) {
            const sound got = read_sound(file);
            expect_same(want, got, std::string(host) + " " + name);
            if (got.frames() != want.frames()) continue;
            std::string routes;
            for (size_t k = 0; k < channels.size(); ++k) {
                const int64_t from = static_cast<int64_t>((k * kSlot + 0.05) * 48000);
                const int64_t to = static_cast<int64_t>((k * kSlot + 0.25) * 48000);
                const double l = energy(got, 0, from, to), r = energy(got, 1, from, to);
                const double db = 10 * std::log10((l + 1e-12) / (r + 1e-12));
                const std::string &c = channels[k];
                char line[64];
                std::snprintf(line, sizeof line, " %s %+.1f dB", c.c_str(), db);
                routes += line;
                EXPECT_GT(l + r, 1e-3) << host << " " << name << ": " << c << " is silent";
                // Each burst has its own pitch, and the head's level
                // difference varies with pitch: a centre channel comes out
                // up to 2 dB to one side, a side channel at least 2.8 dB
                // (quad's front pair, whose pitches the head separates least).
                if (c == "FL" || c == "BL" || c == "SL") EXPECT_GT(db, 2.5) << host << " " << name << ": " << c;
                else if (c == "FR" || c == "BR" || c == "SR") EXPECT_LT(db, -2.5) << host << " " << name << ": " << c;
                else EXPECT_LT(std::fabs(db), 2.5) << host << " " << name << ": " << c;
            }
            std::printf("%s %s, left over right:%s\n", host, name.c_str(), routes.c_str());
        }
    }
}

// With its default controls the plugin gives the renderer's default render.
TEST(Lv2Hosts, Lv2applyAndFfmpegGiveTheRenderersOutput) {
    require("lv2apply");
    require("ffmpeg");
    const std::string dir = scratch_dir("match");
    struct row {
        const layout &l;
        int rate;
        int subtype;  // of the input; the hosts write the same
    };
    for (const row &r : {row{kStereo, 44100, SF_FORMAT_FLOAT}, row{kStereo, 48000, SF_FORMAT_FLOAT},
                         row{k51, 48000, SF_FORMAT_FLOAT}, row{k71, 44100, SF_FORMAT_FLOAT},
                         row{k51, 44100, SF_FORMAT_PCM_24}}) {
        const bool pcm = r.subtype == SF_FORMAT_PCM_24;
        const std::string tag = std::string(r.l.plugin) + "-" + std::to_string(r.rate) + (pcm ? "-pcm24" : "");
        const std::string in = dir + "/in-" + tag + ".wav";
        write_wav(in, noise(r.l.channels, r.rate, 30000, pcm ? 0.9 : 0.4, static_cast<uint32_t>(r.rate + r.l.channels)),
                  r.subtype, r.l.map);
        const sound want = render(in, dir + "/render-" + tag + ".wav");

        const std::string a = dir + "/lv2apply-" + tag + ".wav";
        const result ra = run({"lv2apply", "-i", in, "-o", a, kUri + r.l.plugin}, {kLv2Path});
        ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
        expect_same(want, read_sound(a), "lv2apply " + tag);

        const std::string f = dir + "/ffmpeg-" + tag + ".wav";
        const result rf = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-af",
                               ffmpeg_lv2(r.l), "-c:a", pcm ? "pcm_s24le" : "pcm_f32le", f},
                              {kLv2Path});
        ASSERT_EQ(rf.status, 0) << rf.out << rf.err;
        expect_same(want, read_sound(f), "ffmpeg -af lv2 " + tag);
    }
}

// The bytes after a WAV stream's "data" chunk header (all of them: a
// streamed WAV has no length to go by).
std::string wav_data(const std::string &wav) {
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const uint32_t len = static_cast<uint8_t>(wav[pos + 4]) | static_cast<uint8_t>(wav[pos + 5]) << 8 |
                             static_cast<uint8_t>(wav[pos + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(wav[pos + 7])) << 24;
        if (wav.compare(pos, 4, "data") == 0) return wav.substr(pos + 8);
        pos += 8 + len + (len & 1);
    }
    return "";
}

// ffmpeg writing to a pipe: its standard output holds the audio and nothing
// else, byte for byte the renderer's samples (later by the plugin's
// latency), as raw samples and as WAV;
// the library's lines (here from initialising again for mode 1, inside
// run()) go to standard error.
TEST(Lv2Hosts, PipedFfmpegOutputIsTheRenderersStreamByteForByte) {
    require("ffmpeg");
    const std::string dir = scratch_dir("pipe");
    const std::string in = dir + "/in.wav";
    write_wav(in, noise(6, 48000, 30000, 0.4, 77), SF_FORMAT_FLOAT, k51.map);
    const result want = run({ULO_RENDER_PATH, in, "-", "--format", "float", "--quiet", "--mode", "1"});
    ASSERT_EQ(want.status, 0) << want.err;
    const std::string samples = wav_data(want.out);
    ASSERT_EQ(samples.size(), 30000u * 2 * 4);
    for (const char *format : {"f32le", "wav"}) {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", in, "-af",
                                         ffmpeg_lv2(k51, "mode=1"), "-c:a", "pcm_f32le", "-f", format};
        if (std::string(format) == "wav") args.insert(args.end(), {"-flags", "+bitexact"});
        args.push_back("-");
        const result got = run(args, {kLv2Path});
        ASSERT_EQ(got.status, 0) << got.err;
        const std::string stream = std::string(format) == "wav" ? wav_data(got.out) : got.out;
        std::printf("ffmpeg -f %s to a pipe: %zu bytes of samples, the renderer's %zu; %s\n", format, stream.size(),
                    samples.size(), stream == samples ? "identical" : "different");
        EXPECT_EQ(stream.size(), samples.size()) << format;
        // Later by the plugin's latency: silence, then the renderer's samples.
        const size_t lag = static_cast<size_t>(kPluginLatency) * 2 * 4;
        ASSERT_GE(stream.size(), lag) << format;
        EXPECT_EQ(stream.substr(0, lag), std::string(lag, '\0')) << format;
        EXPECT_TRUE(stream.compare(lag, std::string::npos, samples, 0, samples.size() - lag) == 0) << format;
        EXPECT_EQ(got.out.find("buffer size"), std::string::npos) << format;
        EXPECT_NE(got.err.find("Orbisphonic virtual surround (5.1): buffer size : 8192"), std::string::npos)
            << format << ": " << got.err;
    }
}

// Controls given to the host change the sound as the same settings change
// the renderer's: mode 1 and the strategy.
TEST(Lv2Hosts, ControlsMatchTheRenderersSettings) {
    require("lv2apply");
    const std::string dir = scratch_dir("controls");
    const std::string in = dir + "/in.wav";
    write_wav(in, noise(2, 48000, 20000, 0.4, 5), SF_FORMAT_FLOAT, kStereo.map);
    struct row {
        std::vector<std::string> controls, render;
    };
    // A trim at its lowest value (-40 dB) switches its gain off, as
    // --set FIELD=0 does; the cross gain is 32767 minus cross_level.
    for (const row &r : {row{{"-c", "mode", "1"}, {"--mode", "1"}},
                         row{{"-c", "direct", "-40"}, {"--set", "direct_gain=0"}},
                         row{{"-c", "front_ambience", "-40", "-c", "mode", "1"}, {"--set", "delay_gain_front=0", "--mode", "1"}},
                         row{{"-c", "crossfeed", "-40"}, {"--set", "cross_level=32767"}},
                         row{{"-c", "strategy", "1"}, {"--strategy", "speaker"}},
                         row{{"-c", "strategy", "1", "-c", "preset", "1"}, {"--strategy", "speaker", "--preset", "headphone"}},
                         row{{"-c", "strategy", "3"}, {"--strategy", "bypass"}}}) {
        std::vector<std::string> args = {ULO_RENDER_PATH, in, dir + "/want.wav", "--format", "float", "--quiet"};
        args.insert(args.end(), r.render.begin(), r.render.end());
        ASSERT_EQ(run(args).status, 0);
        std::vector<std::string> host = {"lv2apply", "-i", in, "-o", dir + "/got.wav"};
        host.insert(host.end(), r.controls.begin(), r.controls.end());
        host.push_back(kUri + "stereo");
        const result h = run(host, {kLv2Path});
        ASSERT_EQ(h.status, 0) << h.err;
        expect_same(read_sound(dir + "/want.wav"), read_sound(dir + "/got.wav"), "lv2apply " + r.controls[1] + "=" + r.controls[2]);
    }
}

// GStreamer's LV2 wrapper (gst-plugins-bad): the stereo element plays the
// effect with its defaults (the switch starts on), takes any trim in dB
// (crossfeed=-6, not only the named values), and switched off passes its
// input. The wrapper reads a port's lv2:default except for lv2:toggled ports,
// and turns integer-valued scale points into an enumeration of just them.
TEST(Lv2Hosts, GstreamerStereoElementPlaysTheEffectAndTakesTrims) {
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian gstreamer1.0-tools)";
    const std::string dir = scratch_dir("gstreamer");
    const std::vector<std::string> env = {kLv2Path, "GST_REGISTRY=" + dir + "/registry.bin"};
    if (run({"gst-inspect-1.0", "urn-orbisphonic-lv2-stereo"}, env).status != 0)
        GTEST_SKIP() << "GStreamer has no lv2 elements (Debian gstreamer1.0-plugins-bad)";
    const std::string in = dir + "/in.wav";
    const sound input = noise(2, 48000, 30000, 0.4, 31);
    write_wav(in, input, SF_FORMAT_FLOAT, kStereo.map);
    auto gst = [&](const std::string &tag, const std::vector<std::string> &props) {
        const std::string out = dir + "/" + tag + ".wav";
        std::vector<std::string> args = {"gst-launch-1.0", "-q", "filesrc", "location=" + in, "!", "wavparse", "!",
                                         "urn-orbisphonic-lv2-stereo"};
        args.insert(args.end(), props.begin(), props.end());
        args.insert(args.end(), {"!", "wavenc", "!", "filesink", "location=" + out});
        const result r = run(args, env);
        EXPECT_EQ(r.status, 0) << tag << ": " << r.out << r.err;
        return read_sound(out);
    };
    expect_same(render(in, dir + "/render.wav"), gst("defaults", {}), "gst-launch-1.0 defaults");

    ASSERT_EQ(run({"lv2apply", "-i", in, "-o", dir + "/lv2apply-crossfeed.wav", "-c", "crossfeed", "-6",
                   kUri + "stereo"},
                  {kLv2Path})
                  .status,
              0);
    const sound crossfeed = gst("crossfeed", {"crossfeed=-6"});
    // Both the plugin's, with the same latency.
    const sound lv2apply_crossfeed = read_sound(dir + "/lv2apply-crossfeed.wav");
    ASSERT_EQ(crossfeed.frames(), lv2apply_crossfeed.frames());
    EXPECT_LE(largest_difference(lv2apply_crossfeed.s, 0, crossfeed.s, 0, crossfeed.s.size()), kBound);
    EXPECT_GT(largest_difference(crossfeed.s, 0, read_sound(dir + "/render.wav").s, 0, crossfeed.s.size()), 0.01);

    const sound off = gst("off", {"enabled=Off"});
    ASSERT_EQ(off.frames(), input.frames());
    const size_t lag = 2 * static_cast<size_t>(kPluginLatency);  // the input, a latency later
    EXPECT_LE(largest_difference(off.s, lag, input.s, 0, input.s.size() - lag), kBound);
}

// ffmpeg gives the output of a plugin with more inputs than outputs an
// unnamed two-channel layout, which encoders such as AAC refuse; naming it
// stereo after the filter (as docs/plugins.md says) encodes.
TEST(Lv2Hosts, FfmpegEncodesTheMultichannelPluginsOutputNamedStereo) {
    require("ffmpeg");
    const std::string dir = scratch_dir("ffmpeg-aac");
    const std::string in = dir + "/in.wav", out = dir + "/out.m4a";
    write_wav(in, noise(6, 48000, 30000, 0.4, 32), SF_FORMAT_FLOAT, k51.map);
    const result r = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-af",
                          ffmpeg_lv2(k51) + ",aformat=channel_layouts=stereo", "-c:a", "aac", out},
                         {kLv2Path});
    ASSERT_EQ(r.status, 0) << r.err;
    const result probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=channel_layout", "-of", "csv=p=0", out});
    EXPECT_EQ(probe.out, "stereo\n");
}

// The output gain applies after the effect, from the first frame, in both
// hosts (ffmpeg sets controls after activating the plugin, lv2apply before).
TEST(Lv2Hosts, OutputGainFollowsTheEffect) {
    require("lv2apply");
    require("ffmpeg");
    const std::string dir = scratch_dir("gain");
    const std::string in = dir + "/in.wav";
    write_wav(in, noise(6, 48000, 20000, 0.4, 8), SF_FORMAT_FLOAT, k51.map);
    ASSERT_EQ(run({ULO_RENDER_PATH, in, dir + "/want.wav", "--format", "float", "--quiet", "--mode", "1"}).status, 0);
    const sound want = read_sound(dir + "/want.wav");
    const result a = run({"lv2apply", "-i", in, "-o", dir + "/a.wav", "-c", "mode", "1", "-c", "output_gain", "6",
                          kUri + "5.1"},
                         {kLv2Path});
    ASSERT_EQ(a.status, 0) << a.err;
    const result f = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-af",
                          ffmpeg_lv2(k51, "mode=1|output_gain=6"), "-c:a", "pcm_f32le", dir + "/f.wav"},
                         {kLv2Path});
    ASSERT_EQ(f.status, 0) << f.err;
    const double g = std::pow(10.0, 6.0 / 20.0);
    for (const char *name : {"a.wav", "f.wav"}) {
        const sound got = read_sound(dir + "/" + name);
        ASSERT_EQ(got.s.size(), want.s.size()) << name;
        double worst = 0;
        const size_t lag = 2 * static_cast<size_t>(kPluginLatency);
        for (size_t i = lag; i < got.s.size(); ++i) worst = std::max(worst, std::fabs(got.s[i] - want.s[i - lag] * g));
        EXPECT_LE(worst, 1e-6) << name;  // float's rounding of the product
    }
}

// lv2:enabled switched off and on mid-file (ffmpeg sends the control
// changes; blocks of 5000 frames, above the effect's 4096): off, the plugin
// plays the plain down-mix; the way there and back is the effect's fade, so
// no step between successive samples is larger than the larger step of the
// two signals plus what a gain change of 1/4096 per frame can add.
TEST(Lv2Hosts, SwitchingOffAndOnMidFileHasNoClick) {
    require("ffmpeg");
    const std::string dir = scratch_dir("enabled");
    const std::string in = dir + "/in.wav";
    sound s;
    s.rate = 48000;
    s.channels = 6;
    const int64_t frames = 48000 * 3;
    s.s.resize(static_cast<size_t>(frames * 6));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < 6; ++c)
            s.s[static_cast<size_t>(f * 6 + c)] = 0.45 * std::sin(2 * M_PI * (110.0 + 55.0 * c) * static_cast<double>(f) / 48000.0);
    write_wav(in, s, SF_FORMAT_FLOAT, k51.map);
    auto through = [&](const std::string &name, const std::string &pre, const std::string &controls) {
        const std::string out = dir + "/" + name + ".wav";
        const result r = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-af",
                              pre + "asetnsamples=n=5000:p=0," + ffmpeg_lv2(k51, controls), "-c:a", "pcm_f32le", out},
                             {kLv2Path});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_sound(out);
    };
    const sound on = through("on", "", "");
    const sound off = through("off", "", "enabled=0");
    const sound toggled =
        through("toggled", "asendcmd=c='0.5 lv2 enabled 0;1.0 lv2 enabled 1;1.9 lv2 enabled 0;2.0 lv2 enabled 1',", "");
    ASSERT_EQ(toggled.frames(), frames);
    // Off (after the fade-out) the output is the down-mix, sample for sample.
    // ffmpeg applies a command at the start of the block it falls in, so the
    // switch at 1.0 s acts at 0.9375 s (frame 45000).
    const size_t from = static_cast<size_t>(0.65 * 48000) * 2, count = static_cast<size_t>(0.25 * 48000) * 2;
    EXPECT_EQ(largest_difference(off.s, from, toggled.s, from, count), 0.0);
    EXPECT_GT(largest_difference(on.s, from, toggled.s, from, count), 0.01);
    // A crossfade e g + d (1 - g) moves by at most max(|de|, |dd|) + |e - d| / 4096 a frame.
    const double allowed = std::max(largest_step(on), largest_step(off)) + (peak(on) + peak(off)) / 4096.0 + kBound;
    const double jump = largest_step(toggled);
    std::printf("largest sample-to-sample step: toggled %.5f, effect alone %.5f, down-mix alone %.5f, allowed %.5f\n",
                jump, largest_step(on), largest_step(off), allowed);
    EXPECT_LE(jump, allowed);
}

// The shift (0 .. most) at which `got` best repeats `want` delayed, and the
// largest difference there.
struct alignment {
    int64_t shift = -1;
    double difference = 1e9;
};
// Frames before `from` of want are left out of the difference.
alignment align(const sound &want, const sound &got, int64_t most, int64_t from) {
    alignment best;
    const int64_t n = std::min(want.frames(), got.frames());
    for (int64_t k = 0; k <= most && k + from < n; ++k) {
        // A cheap look at a few frames first, the whole only where they agree.
        double d = 0;
        for (int64_t t = from; t < from + 100 && t + k < n; ++t)
            d = std::max(d, std::fabs(want.s[static_cast<size_t>(2 * t)] - got.s[static_cast<size_t>(2 * (t + k))]));
        if (d > 1e-3) continue;
        const double whole = largest_difference(want.s, static_cast<size_t>(2 * from), got.s,
                                                static_cast<size_t>(2 * (from + k)), static_cast<size_t>(2 * (n - k - from)));
        if (whole < best.difference) best = {k, whole};
    }
    return best;
}

// ffmpeg sets the controls of c= after activating the plugin, before its
// first block: enabled=0 given so starts off, the plain down-mix from the
// first frame (for stereo, the input itself, later by the plugin's
// latency), not the effect fading out.
TEST(Lv2Hosts, StartingSwitchedOffInFfmpegPlaysTheDownmixFromTheFirstFrame) {
    require("ffmpeg");
    const std::string dir = scratch_dir("start-off");
    const std::string in = dir + "/in.wav";
    write_wav(in, noise(2, 48000, 20000, 0.4, 9), SF_FORMAT_FLOAT, kStereo.map);
    const std::string out = dir + "/out.wav";
    const result r = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in, "-af",
                          ffmpeg_lv2(kStereo, "enabled=0"), "-c:a", "pcm_f32le", out},
                         {kLv2Path});
    ASSERT_EQ(r.status, 0) << r.err;
    const sound want = read_sound(in), got = read_sound(out);
    ASSERT_EQ(got.frames(), want.frames());
    const size_t lag = 2 * static_cast<size_t>(kPluginLatency);  // later by the latency
    const double d = largest_difference(want.s, 0, got.s, lag, want.s.size() - lag);
    std::printf("started off: largest difference from the input %.3g (bound %.3g)\n", d, kBound);
    EXPECT_LE(d, kBound);
}

// Other rates: the plugin resamples to 48000 Hz and back as the renderer
// does; its output is the renderer's, later by the latency (lv2apply does
// not make up for it), within float rounding once past the start. At the
// start the two differ: the renderer's resampler drops what its filter
// rings ahead of the first sample, while the plugin, a stream, passes it
// to the effect, whose delay lines carry it for some 50 ms.
TEST(Lv2Hosts, OtherRatesAreResampledLikeTheRenderer) {
    require("lv2apply");
    const std::string dir = scratch_dir("rate");
    struct row {
        const layout &l;
        int rate;
    };
    for (const row &r : {row{k51, 96000}, row{kStereo, 22050}, row{kStereo, 8000}, row{k71, 192000}}) {
        const std::string tag = std::string(r.l.plugin) + "-" + std::to_string(r.rate);
        const std::string in = dir + "/in-" + tag + ".wav";
        write_wav(in, noise(r.l.channels, r.rate, r.rate, 0.4, static_cast<uint32_t>(r.rate)), SF_FORMAT_FLOAT, r.l.map);
        // At the library's level in both (the plugin's limiter, which stays
        // in, does not act on this noise): the comparison is of the
        // resampling, within float rounding at the library's level.
        const std::string want_file = dir + "/render-" + tag + ".wav";
        ASSERT_EQ(run({ULO_RENDER_PATH, in, want_file, "--format", "float", "--quiet", "--level", "library"}).status, 0);
        const sound want = read_sound(want_file);
        const std::string out = dir + "/lv2apply-" + tag + ".wav";
        const result a = run({"lv2apply", "-i", in, "-o", out, "-c", "level_match", "0", kUri + r.l.plugin}, {kLv2Path});
        ASSERT_EQ(a.status, 0) << a.out << a.err;
        const sound got = read_sound(out);
        ASSERT_EQ(got.rate, r.rate);
        ASSERT_EQ(got.frames(), want.frames());
        const alignment at = align(want, got, r.rate / 2, r.rate / 4);
        ASSERT_GE(at.shift, 0) << tag << ": the output is not the renderer's at any shift";
        const double start = largest_difference(want.s, 0, got.s, static_cast<size_t>(2 * at.shift), static_cast<size_t>(r.rate / 2));
        std::printf("%s at %d Hz: output later than the renderer's by %lld frames (%.1f ms); largest difference "
                    "%.3g after the first 250 ms, %.3g in them\n",
                    r.l.plugin, r.rate, static_cast<long long>(at.shift), 1000.0 * static_cast<double>(at.shift) / r.rate,
                    at.difference, start);
        EXPECT_LE(at.difference, 1e-6) << tag;
        EXPECT_LE(start, 0.05) << tag;
    }
}

// Rates outside 8000 to 192000 Hz (and one that wraps to 48000 in 32 bits):
// the host gets an instance that plays the plain down-mix, and the reason
// on its log; it does not crash.
TEST(Lv2Hosts, RatesOutsideTheRangePlayTheDownmixWithAMessage) {
    require("lv2apply");
    const std::string dir = scratch_dir("rate-out");
    const std::string in = dir + "/in.wav";
    write_wav(in, noise(2, 4000, 2000, 0.3, 1), SF_FORMAT_FLOAT, kStereo.map);
    const result r = run({"lv2apply", "-i", in, "-o", dir + "/out.wav", kUri + "stereo"}, {kLv2Path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Orbisphonic virtual surround (stereo): cannot run the effect at 4000 Hz; it runs "
                                   "at 8000 to 192000 Hz. Playing a plain stereo down-mix instead."),
              std::string::npos)
        << r.out << r.err;
    const sound got = read_sound(dir + "/out.wav"), want = read_sound(in);
    ASSERT_EQ(got.frames(), want.frames());
    EXPECT_LE(largest_difference(want.s, 0, got.s, 0, want.s.size()), kBound);  // stereo's down-mix is itself
}

// The installed filter-chain sinks: headphone virtual surround for stereo,
// 5.1 and 7.1, each in its own file.
struct pw_sink {
    const char *conf;   // file name
    const char *node;   // the sink's node name
    const layout &l;
    const char *positions;  // PipeWire's names of the sink's channels, in order
};
const pw_sink kStereoSink{"orbisphonic-stereo.conf", "orbisphonic_surround_stereo", kStereo, "FL,FR"};
const pw_sink k51Sink{"orbisphonic-5.1.conf", "orbisphonic_surround_5_1", k51, "FL,FR,FC,LFE,RL,RR"};
const pw_sink k71Sink{"orbisphonic-7.1.conf", "orbisphonic_surround_7_1", k71, "FL,FR,FC,LFE,RL,RR,SL,SR"};

std::vector<std::string> split_commas(const std::string &text) {
    std::vector<std::string> v;
    std::string rest = text + ",";
    for (size_t p = 0, q; (q = rest.find(',', p)) != std::string::npos; p = q + 1) v.push_back(rest.substr(p, q - p));
    return v;
}

std::string quoted_list(const std::string &commas) {
    std::string s;
    for (const std::string &c : split_commas(commas)) s += (s.empty() ? "\"" : ", \"") + c + "\"";
    return s;
}

// A private PipeWire (its own runtime and configuration folders, no session
// manager, no D-Bus) that loads the bundle's filter-chain files: sinks
// through the plugin for stereo, 5.1 and 7.1. pw-cat plays a file into it and pw-record records its
// output; with no session manager the test gives the nodes their ports and
// links them itself.
class private_pipewire {
public:
    // The graph runs at `rate` (the daemon file's 48000 Hz replaced).
    explicit private_pipewire(const std::string &name, int rate = 48000) : dir_(scratch_dir(name)), rate_(rate) {
        const std::string conf = dir_ + "/config/pipewire", runtime = dir_ + "/runtime";
        std::filesystem::create_directories(conf + "/filter-chain.conf.d");
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::string daemon_conf = read_text(ULO_PIPEWIRE_DAEMON_CONF);
        const std::string rate_text = std::to_string(rate);
        for (size_t p = 0; (p = daemon_conf.find("48000", p)) != std::string::npos; p += rate_text.size())
            daemon_conf.replace(p, 5, rate_text);
        write_text(conf + "/filter-chain.conf", daemon_conf);
        for (const pw_sink *sk : {&kStereoSink, &k51Sink, &k71Sink})
            std::filesystem::copy_file(std::string(ULO_PIPEWIRE_FILTER_DIR) + "/" + sk->conf,
                                       conf + "/filter-chain.conf.d/" + sk->conf);
        env_ = {kLv2Path, "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_RUNTIME_DIR=" + runtime,
                "PIPEWIRE_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=", "PIPEWIRE_REMOTE=pipewire-0"};
        // PipeWire logs a plugin's notes at its info level (3); its nodes'
        // topic at debug level (4) also names each cycle the graph did not
        // finish before the driver's next one began (a missed deadline).
        std::vector<std::string> daemon_env = env_;
        daemon_env.push_back("PIPEWIRE_DEBUG=3,pw.node:4");
        daemon_ = std::make_unique<background>(std::vector<std::string>{"pipewire", "-c", "filter-chain.conf"}, daemon_env);
    }
    ~private_pipewire() {
        if (daemon_) daemon_->stop(SIGTERM);
    }
    const std::string &dir() const { return dir_; }
    const std::vector<std::string> &env() const { return env_; }
    std::string daemon_output() {
        const result r = daemon_result();
        return r.out + r.err;
    }
    result daemon_result() { return daemon_->stop(SIGTERM); }

    // "\tid 17, type ...", then "node.name = \"...\"" among that object's lines.
    std::string node_id(const std::string &name) {
        for (int i = 0; i < 200; ++i) {
            const result r = run({"pw-cli", "ls", "Node"}, env_, 10);
            std::string id;
            size_t pos = 0;
            while (pos < r.out.size()) {
                size_t end = r.out.find('\n', pos);
                if (end == std::string::npos) end = r.out.size();
                const std::string line = r.out.substr(pos, end - pos);
                pos = end + 1;
                if (line.rfind("\tid ", 0) == 0) id = line.substr(4, line.find(',') - 4);
                if (line.find("node.name = \"" + name + "\"") != std::string::npos) return id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    // A DSP port configuration, one float port per channel, as a session
    // manager would set it.
    bool dsp_ports(const std::string &id, const char *direction, int channels, const char *positions) {
        const std::string cfg = std::string("{ \"direction\": \"") + direction +
                                "\", \"mode\": \"dsp\", \"format\": { \"mediaType\": \"audio\", \"mediaSubtype\": "
                                "\"raw\", \"format\": \"F32P\", \"rate\": " + std::to_string(rate_) + ", \"channels\": " +
                                std::to_string(channels) + ", \"position\": [ " + positions + " ] } }";
        return run({"pw-cli", "set-param", id, "PortConfig", cfg}, env_, 10).status == 0;
    }
    bool link(const std::string &from, const std::string &to) {
        for (int i = 0; i < 100; ++i) {
            if (run({"pw-link", from, to}, env_, 10).status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Plays `in` into the sink and records its output; `during` runs once
    // everything is linked, while pw-cat plays, and is told when pw-cat
    // started playing (its first link). The graph runs on the clock, and a
    // busy machine can make a client miss a cycle, which drops or repeats a
    // period of the recording, or make the linking of pw-cat's ports outlast
    // the file's leading silence, so that the start of the signal reaches
    // some channels only: when PipeWire reports a missed deadline while
    // playing, or the linking took that long, the reason is printed and the
    // file is played once more.
    using clock = std::chrono::steady_clock;
    using during_play = std::function<void(private_pipewire &, clock::time_point)>;
    sound play_and_record(const std::string &in, const pw_sink &into = k51Sink, const during_play &during = {}) {
        const double lead = leading_silence(read_sound(in));
        for (int attempt = 1;; ++attempt) {
            const size_t from = daemon_->err_so_far().size();
            sound got = play_once(in, into, during);
            std::string missed = missed_deadline(daemon_->err_so_far(), from);
            const double linking = std::chrono::duration<double>(linking_).count();
            // (less a tenth of a second for the period pw-cat fills ahead)
            if (missed.empty() && linking > lead - 0.1) {
                char why[160];
                std::snprintf(why, sizeof why,
                              "linking its ports took %.2f s, longer than the %.2f s of silence before its signal",
                              linking, lead);
                missed = why;
            }
            if (missed.empty()) return got;
            if (attempt == 2) {
                std::printf("PipeWire: again while playing %s: %s; the recording is compared as it is\n",
                            in.c_str(), missed.c_str());
                return got;
            }
            std::printf("PipeWire: while playing %s: %s; playing it again\n", in.c_str(), missed.c_str());
        }
    }
    const std::string &sink_id() const { return sink_id_; }

private:
    // Seconds before the first sample that is not zero.
    static double leading_silence(const sound &a) {
        size_t i = 0;
        while (i < a.s.size() && a.s[i] == 0) ++i;
        return static_cast<double>(i / static_cast<size_t>(a.channels)) / a.rate;
    }
    // The first line of the daemon's log from `from` on that reports a cycle
    // the graph did not finish in time ("the graph missed a deadline: ..."),
    // or "" when there is none.
    static std::string missed_deadline(const std::string &log, size_t from) {
        for (size_t p = std::min(from, log.size()), end; p < log.size(); p = end + 1) {
            end = log.find('\n', p);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(p, end - p);
            if (line.find("graph not finished") != std::string::npos || line.find("xrun") != std::string::npos)
                return "the graph missed a deadline: " + line;
        }
        return "";
    }

    sound play_once(const std::string &in, const pw_sink &into, const during_play &during) {
        // Fresh node names for each play, so that a node of an earlier play
        // the daemon has not yet removed is never found in its place.
        const std::string n = std::to_string(++plays_);
        const std::string rec_node = "ulo_test_record_" + n, play_node = "ulo_test_play_" + n;
        const std::string name = into.node;
        const std::vector<std::string> positions = split_commas(into.positions);
        const int channels = static_cast<int>(positions.size());
        const std::string sink = node_id(name), sink_out = node_id(name + ".output");
        EXPECT_FALSE(sink.empty()) << "the filter-chain sink did not appear; PipeWire said:\n" << daemon_output();
        if (sink.empty() || sink_out.empty()) return {};
        sink_id_ = sink;
        EXPECT_TRUE(dsp_ports(sink, "Input", channels, quoted_list(into.positions).c_str()));
        EXPECT_TRUE(dsp_ports(sink_out, "Output", 2, "\"FL\", \"FR\""));
        const std::string rec_file = dir_ + "/recorded.wav";
        background rec({"pw-record", "--rate", std::to_string(rate_), "--channels", "2", "--format", "f32", "-P",
                        "{ node.name = " + rec_node + " resample.disable = true }", rec_file},
                       env_);
        const std::string rec_id = node_id(rec_node);
        EXPECT_FALSE(rec_id.empty());
        EXPECT_TRUE(dsp_ports(rec_id, "Input", 2, "\"FL\", \"FR\""));
        EXPECT_TRUE(link(name + ".output:output_FL", rec_node + ":input_FL"));
        EXPECT_TRUE(link(name + ".output:output_FR", rec_node + ":input_FR"));
        background play({"pw-cat", "--playback", "--channel-map", into.positions, "-P",
                         "{ node.name = " + play_node + " resample.disable = true }", in},
                        env_);
        const std::string play_id = node_id(play_node);
        EXPECT_FALSE(play_id.empty());
        EXPECT_TRUE(dsp_ports(play_id, "Output", channels, quoted_list(into.positions).c_str()));
        clock::time_point started{};
        for (const std::string &c : positions) {
            EXPECT_TRUE(link(play_node + ":output_" + c, name + ":playback_" + c));
            if (started == clock::time_point{}) started = clock::now();
        }
        linking_ = clock::now() - started;
        if (during) during(*this, started);
        const result played = play.wait(60);
        EXPECT_EQ(played.status, 0) << played.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const result recorded = rec.stop(SIGINT);
        EXPECT_FALSE(recorded.timed_out);
        return read_sound(rec_file);
    }

    std::string dir_;
    int rate_;
    std::vector<std::string> env_;
    std::unique_ptr<background> daemon_;
    std::string sink_id_;
    int plays_ = 0;
    clock::duration linking_{};  // from the first of pw-cat's links to its last, in the last play
};

void require_pipewire() {
    for (const char *p : {"pipewire", "pw-cli", "pw-link", "pw-cat", "pw-record"}) require(p);
}

// The first frame of a sound that is not silent.
int64_t first_sound(const sound &a) {
    int64_t f = 0;
    while (f < a.frames() && a.s[static_cast<size_t>(2 * f)] == 0 && a.s[static_cast<size_t>(2 * f + 1)] == 0) ++f;
    return f;
}

double rms(const sound &a, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = 2 * from; i < 2 * to; ++i) sum += a.s[static_cast<size_t>(i)] * a.s[static_cast<size_t>(i)];
    return std::sqrt(sum / static_cast<double>(2 * (to - from)));
}

// Silence, then `signal`, then silence. pw-cat starts playing as soon as its
// first port is linked, while the test is still linking the others, and this
// PipeWire's pw-cat drops the end of a file that does not fill its last
// period: both touch only silence, which is what the sink plays without
// input anyway.
sound padded(const sound &signal) {
    const size_t ch = static_cast<size_t>(signal.channels);
    sound a = signal;
    a.s.assign(ch * 72000, 0.0);
    a.s.insert(a.s.end(), signal.s.begin(), signal.s.end());
    a.s.resize(a.s.size() + ch * 8192, 0.0);
    return a;
}

// Each of the bundle's sinks (stereo, 5.1, 7.1): the recording, once its
// leading silence is skipped, is the renderer's output.
TEST(PipeWire, FilterChainSinksGiveTheRenderersOutput) {
    require_pipewire();
    private_pipewire pw("pipewire");
    for (const pw_sink *sk : {&kStereoSink, &k51Sink, &k71Sink}) {
        const std::string tag = sk->l.plugin;
        const std::string in = pw.dir() + "/in-" + tag + ".wav";
        write_wav(in, padded(noise(sk->l.channels, 48000, 48000, 0.4, 51)), SF_FORMAT_FLOAT, sk->l.map);
        const sound want = render(in, pw.dir() + "/render-" + tag + ".wav");
        const sound got = pw.play_and_record(in, *sk);
        ASSERT_EQ(got.channels, 2) << tag;
        const int64_t start = first_sound(got) - first_sound(want);
        ASSERT_GE(start, 0) << tag;
        ASSERT_GE(got.frames() - start, want.frames()) << tag << ": the recording is shorter than the input";
        const double d = largest_difference(want.s, 0, got.s, static_cast<size_t>(2 * start), want.s.size());
        std::printf("PipeWire filter-chain %s: recording aligned at frame %lld, largest difference %.3g (bound %.3g)\n",
                    tag.c_str(), static_cast<long long>(start), d, kBound);
        EXPECT_LE(d, kBound) << tag;
    }
}

// A graph at 96000 Hz: the sink resamples for the effect and back, and its
// recording is the renderer's output at that rate, once aligned (past the
// first quarter second of the signal, where the two resamplers' starts
// differ; see OtherRatesAreResampledLikeTheRenderer).
TEST(PipeWire, SinkAtNinetySixKilohertzGivesTheRenderersOutput) {
    require_pipewire();
    private_pipewire pw("pipewire-96k", 96000);
    const std::string in = pw.dir() + "/in-stereo-96k.wav";
    write_wav(in, padded(noise(2, 96000, 96000, 0.4, 96)), SF_FORMAT_FLOAT, kStereo.map);
    const sound want = render(in, pw.dir() + "/render.wav");
    const sound got = pw.play_and_record(in, kStereoSink);
    ASSERT_EQ(got.channels, 2);
    ASSERT_EQ(got.rate, 96000);
    const double p = peak(got);
    EXPECT_GT(p, 0.01) << "the recording is silent";
    const int64_t from = first_sound(want) + 96000 / 4;
    const alignment at = align(want, got, got.frames() - want.frames() + 72000, from);
    std::printf("PipeWire at 96000 Hz: recording peak %.3f, aligned at frame %lld, largest difference %.3g\n", p,
                static_cast<long long>(at.shift), at.difference);
    ASSERT_GE(at.shift, 0) << "the recording is not the renderer's output at any shift";
    // Float rounding in the resamplers, which grows with the level (the
    // matched level plays louder than the library's): 4e-6 of the
    // recording's peak, a few dozen float steps at that level.
    EXPECT_LE(at.difference, 4e-6 * p);
}

// A control changed while PipeWire plays (pw-cli sets the filter's mode): the
// plugin initialises the effect again on PipeWire's worker thread, and the
// sound moves from mode 0's to mode 1's without a click; the library's line
// for that initialisation goes to PipeWire's log, not to its standard output.
TEST(PipeWire, ModeChangeWhilePlayingIsClickFree) {
    require_pipewire();
    private_pipewire pw("pipewire-mode");
    sound tone;
    tone.channels = 6;
    const int64_t frames = 48000 * 3;
    tone.s.resize(static_cast<size_t>(frames * 6));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < 6; ++c)
            tone.s[static_cast<size_t>(f * 6 + c)] = 0.4 * std::sin(2 * M_PI * 60.0 * static_cast<double>(f) / 48000.0);
    const std::string in = pw.dir() + "/tone.wav";
    write_wav(in, padded(tone), SF_FORMAT_FLOAT, k51.map);
    const sound mode0 = render(in, pw.dir() + "/mode0.wav");
    ASSERT_EQ(run({ULO_RENDER_PATH, in, pw.dir() + "/mode1.wav", "--format", "float", "--quiet", "--mode", "1"}).status, 0);
    const sound mode1 = read_sound(pw.dir() + "/mode1.wav");
    const sound got = pw.play_and_record(in, k51Sink, [](private_pipewire &p, private_pipewire::clock::time_point started) {
        // pw-cat plays 1.5 s of silence first: this lands about 1.2 s into the tone.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(2700));
        const result r = run({"pw-cli", "set-param", p.sink_id(), "Props", "{ params = [ \"surround:mode\" 1.0 ] }"},
                             p.env(), 10);
        EXPECT_EQ(r.status, 0) << r.err;
    });
    ASSERT_EQ(got.channels, 2);
    const int64_t s = first_sound(got), s0 = first_sound(mode0);
    ASSERT_GT(got.frames(), s + frames);
    // Before the change the sink plays mode 0, after it mode 1.
    const double before = rms(got, s + 9600, s + 43200), after = rms(got, s + 96000, s + 139200);
    const double want0 = rms(mode0, s0 + 9600, s0 + 43200), want1 = rms(mode1, s0 + 96000, s0 + 139200);
    EXPECT_NEAR(before, want0, 1e-4);
    EXPECT_NEAR(after, want1, 1e-4);
    EXPECT_GT(std::fabs(want1 - want0), 1e-3);  // the two modes tell apart
    // Effect, down-mix (the tone itself: all channels carry it) and back.
    const double steps = std::max({largest_step(mode0), largest_step(mode1), largest_step(tone)});
    const double allowed = steps + (peak(mode0) + peak(mode1) + peak(tone)) / 4096.0 + kBound;
    const double jump = largest_step(got);
    std::printf("PipeWire mode change: largest step %.5f (signals alone %.5f, allowed %.5f)\n", jump, steps, allowed);
    EXPECT_LE(jump, allowed);
    const result daemon = pw.daemon_result();
    size_t lines = 0;
    const std::string &log = daemon.err;
    for (size_t p = log.find("buffer size : 8192"); p != std::string::npos; p = log.find("buffer size : 8192", p + 1)) ++lines;
    EXPECT_GE(lines, 2u) << log;  // activation, then the change
    EXPECT_EQ(daemon.out.find("buffer size"), std::string::npos) << daemon.out;
}
