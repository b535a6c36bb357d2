// The plugins' level matching in a real host: lv2apply on the program set
// (tools/common/test_signals.h), every plugin with the effect on and off.
// On plays as loud as off (the plain down-mix) within 1 LU, every layout;
// the output's true peak stays at or below
// -1 dBTP.
#include <ebur128.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/level.h"
#include "common/test_signals.h"
#include "host_harness.h"
#include "plugin_desc.h"

using namespace hosttest;

namespace {

// LV2 hosts search the directories in LV2_PATH for bundles, so this has to name the folder that
// holds the bundle, not the bundle itself.
const std::string kLevelLv2Path =
    "LV2_PATH=" + std::filesystem::path(ULO_LV2_BUNDLE_DIR).parent_path().string();

// The defaults stand for silence: minus infinity is also what libebur128 reports when no block
// passes its loudness gate.
struct measured {
    double loudness = -HUGE_VAL, true_peak_db = -200;
};

// Reduces a whole interleaved sound to its gated integrated loudness in LUFS and the true peak of
// its loudest channel in dBTP.
measured measure(const sound &a) {
    measured m;
    ebur128_state *st = ebur128_init(static_cast<unsigned>(a.channels), static_cast<unsigned>(a.rate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_double(st, a.s.data(), static_cast<size_t>(a.frames()));
    ebur128_loudness_global(st, &m.loudness);
    double p = 0;
    for (unsigned c = 0; c < static_cast<unsigned>(a.channels); ++c) {
        double v = 0;
        ebur128_true_peak(st, c, &v);
        p = std::max(p, v);
    }
    // The 1e-12 floor keeps log10 away from zero, so a silent file reads -240 dB instead of minus
    // infinity; a linear peak of 0.5 gives about -6.02.
    m.true_peak_db = 20 * std::log10(std::max(p, 1e-12));
    ebur128_destroy(&st);
    return m;
}

// The program signal for a plugin: generated in the effect's channels, each
// input port given the effect channel it feeds (mono: the left one).
void write_program(const std::string &path, const ulo_lv2::plugin_desc &p, ulo_front::test_signal s, int rate) {
    const int64_t frames = int64_t{10} * rate;
    const std::vector<int32_t> w = ulo_front::make_test_signal(s, p.route.mask, frames);
    // The file has one channel per input port, while the generated signal has one per effect
    // channel; the two counts can differ, so each buffer is indexed with its own stride.
    const int ports = p.channels(), ch = p.route.count;
    sound a;
    a.rate = rate;
    a.channels = ports;
    // Starting from zeros leaves a port silent when no effect channel maps to it.
    a.s.assign(static_cast<size_t>(frames * ports), 0.0);
    for (int port = 0; port < ports; ++port) {
        // route.order maps effect channel to port, so the inverse is found by search; the first
        // match wins, and k == ch means there was none.
        int k = 0;
        while (k < ch && p.route.order[k] != port) ++k;
        if (k == ch) continue;
        // Dividing by 2^31 maps full-scale int32 to [-1, 1): 1073741824 becomes 0.5. With two
        // ports, frame 3 of port 1 lands at index 7.
        for (int64_t f = 0; f < frames; ++f)
            a.s[static_cast<size_t>(f * ports + port)] = w[static_cast<size_t>(f * ch + k)] / 2147483648.0;
    }
    write_wav(path, a, SF_FORMAT_FLOAT, {});
}

// Finds the full-strength row that matches all the arguments exactly, or returns null; there is no
// nearest-rate or similar-layout fallback.
const ulo_front::level_entry *entry(const char *preset, int32_t strategy, int32_t mode, int32_t rate, uint32_t mask) {
    for (const auto &e : ulo_front::level_table())
        if (!std::strcmp(e.preset, preset) && e.strategy == strategy && e.mode == mode && e.rate == rate &&
            e.mask == mask && e.strength == ulo_front::kStrengthFull)
            return &e;
    return nullptr;
}

}  // namespace

TEST(Lv2Level, EveryPluginPlaysAsLoudOnAsOff) {
    ASSERT_TRUE(on_path("lv2apply")) << "lv2apply is not installed; scripts/setup-deps.sh installs it";
    const std::string dir = scratch_dir("level");
    struct setting {
        int strategy, preset;
        const char *preset_name;
    };
    double worst = 0, top = -200;
    for (const ulo_lv2::plugin_desc &p : ulo_lv2::plugins()) {
        const bool stereo = p.mask == ulo_front::kMaskStereo;
        std::vector<setting> settings = {{0, 0, "headphone"}};
        // Preset 0 goes with "headphone" under strategy 0 but "speaker" under strategy 1, so the
        // name used for the table lookup is spelled out beside each number.
        if (stereo) settings = {{0, 0, "headphone"}, {1, 0, "speaker"}, {0, 2, "speaker"}, {1, 1, "headphone"}};
        for (const int rate : stereo ? std::vector<int>{44100, 48000} : std::vector<int>{48000}) {
            // Every run of this plugin and rate at once, each into its own file.
            struct job {
                std::string out;
                const ulo_front::test_signal_info *sig;
                // Points into settings, which must not be resized while jobs exist.
                const setting *st;  // null: off
                int mode;
                std::unique_ptr<background> proc;
            };
            std::vector<job> jobs;
            for (const auto &sig : ulo_front::test_signals()) {
                const std::string in = dir + "/in-" + sig.name + ".wav";
                write_program(in, p, sig.id, rate);
                auto start = [&](const setting *st, int mode) {
                    // The job's index makes its file name unique within the batch. A stereo plugin
                    // has nine runs per signal (one off, four settings times two modes), so the
                    // second signal starts at out-9. Names repeat for the next rate or plugin,
                    // after this batch has been waited for.
                    job j{dir + "/out-" + std::to_string(jobs.size()) + ".wav", &sig, st, mode, nullptr};
                    std::vector<std::string> cmd = {"lv2apply", "-i", in, "-o", j.out};
                    if (!st) {
                        cmd.insert(cmd.end(), {"-c", "enabled", "0"});
                    } else {
                        cmd.insert(cmd.end(), {"-c", "mode", std::to_string(mode)});
                        if (stereo)
                            cmd.insert(cmd.end(), {"-c", "strategy", std::to_string(st->strategy), "-c", "preset",
                                                   std::to_string(st->preset)});
                    }
                    cmd.push_back(p.uri());
                    j.proc = std::make_unique<background>(cmd, std::vector<std::string>{kLevelLv2Path});
                    jobs.push_back(std::move(j));
                };
                // The off run must be queued first for each signal, because the loop below takes
                // it as the reference for the on runs that follow.
                start(nullptr, 0);
                for (const setting &st : settings)
                    for (const int mode : {0, 1}) start(&st, mode);
            }
            measured off{};
            for (job &j : jobs) {
                const result r = j.proc->wait(120);
                ASSERT_EQ(r.status, 0) << r.err;
                const measured m = measure(read_sound(j.out));
                if (!j.st) {
                    off = m;
                    continue;
                }
                // The row only has to exist; its values play no part in the limits below.
                // One-channel plugins are looked up under the mono input mask instead of their
                // route's mask.
                const auto *e = entry(j.st->preset_name, j.st->strategy, j.mode, rate,
                                      p.channels() == 1 ? ulo_front::kMonoInputMask : p.route.mask);
                ASSERT_NE(e, nullptr) << p.label;
                const double allowed = 1.0;
                // Positive means louder with the effect on: off at -23.0 and on at -22.4 gives 0.6
                // and passes, on at -21.8 gives 1.2 and fails. Two silent outputs give NaN, which
                // also fails the comparison.
                const double d = m.loudness - off.loudness;
                EXPECT_LE(std::fabs(d), allowed) << p.label << " " << j.sig->name << " " << j.st->preset_name
                                                 << " strategy " << j.st->strategy << " mode " << j.mode << " at "
                                                 << rate << " Hz";
                // Off runs have already left through the continue, so the ceiling and the printed
                // maximum cover on runs alone.
                EXPECT_LE(m.true_peak_db, -1.0) << p.label << " " << j.sig->name;
                worst = std::max(worst, std::fabs(d));
                top = std::max(top, m.true_peak_db);
            }
        }
    }
    std::printf("largest |on - off| %.2f LU, highest true peak %+.2f dBTP\n", worst, top);
}
