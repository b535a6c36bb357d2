// ulo_level_table: measures the front-ends' level-matching table and checks
// what the matched level gives.
//
//   ulo_level_table --write FILE    measure every entry, write the table
//   ulo_level_table --check FILE    measure again; fail (status 1) unless
//                                   FILE holds the same entries, each gain
//                                   within 0.05 dB of the new measurement
//   ulo_level_table --verify        through the block runner's level stage
//                                   (the table's gain and the limiter): on
//                                   minus off, in LU, for every entry at
//                                   full strength and signal, the output's
//                                   true peak and the samples the limiter
//                                   reduced; fails unless every difference
//                                   is within 1 LU
//   ulo_level_table --library       the same table for the library's level
//                                   (no level stage), the "before" figures
//   ulo_level_table --signals DIR   writes the program set as 24-bit WAV
//                                   files, for players and plugin hosts
//
// Each entry: the effect's output and the plain stereo down-mix of the same
// input (what a front-end plays with the effect off) are measured with
// libebur128 (integrated loudness, K-weighted, gated; stereo), on each
// signal of the program set (tools/common/test_signals.h, 10 s at the
// entry's rate). The gain is the middle of the smallest and the largest
// difference over the signals, so that every signal plays within half the
// spread of the down-mix's loudness.
#include <ebur128.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/block_runner.h"
#include "common/channels.h"
#include "common/file_output.h"
#include "common/level.h"
#include "common/presets.h"
#include "common/test_signals.h"

namespace {

using namespace ulo_front;

FILE *rep = stdout;  // the report

constexpr int64_t kSeconds = 10;
constexpr int kStrengthSteps[] = {0, 250, 500, 750};

struct key {
    const preset *p;
    int32_t strategy, mode, rate;
    uint32_t mask;  // the effect's input mask
    int strength;
    bool mono = false;  // stereo made of one channel (the table's kMonoInputMask)
    uint32_t table_mask() const { return mono ? kMonoInputMask : mask; }
};

// The platform virtualizer's combinations, measured at its strength steps
// too: the preset that suits each strategy.
bool virtualizer_combination(const key &k) {
    return std::strcmp(k.p->name, k.strategy == 0 ? "headphone" : "speaker") == 0;
}

std::vector<key> all_keys() {
    std::vector<key> keys;
    for (const preset &p : presets())
        for (const int32_t strategy : {ULO_VS_STRATEGY_HEADPHONE, ULO_VS_STRATEGY_SPEAKER})
            for (const layout &l : effect_layouts()) {
                if (strategy != ULO_VS_STRATEGY_HEADPHONE && l.mask != kMaskStereo) continue;
                for (const int32_t rate : {ULO_VS_RATE_44100, ULO_VS_RATE_48000})
                    for (const int32_t mode : {0, 1}) {
                        key k{&p, strategy, mode, rate, l.mask, kStrengthFull};
                        if (virtualizer_combination(k))
                            for (const int s : kStrengthSteps) {
                                k.strength = s;
                                keys.push_back(k);
                            }
                        k.strength = kStrengthFull;
                        keys.push_back(k);
                        if (l.mask == kMaskStereo) {
                            k.mono = true;
                            keys.push_back(k);
                        }
                    }
            }
    return keys;
}

effect_config config_of(const key &k, level_mode level) {
    effect_config c;
    c.info = preset_record(*k.p, k.mask, k.rate);
    c.info.strategy = k.strategy;
    scale_by_strength(c.info, k.strength);
    c.mode = k.mode;
    c.level = level;
    c.strength = k.strength;
    c.mono_input = k.mono;
    return c;
}

struct stereo_meter {
    ebur128_state *st;
    explicit stereo_meter(int rate)
        : st(ebur128_init(2, static_cast<unsigned>(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK)) {}
    ~stereo_meter() { ebur128_destroy(&st); }
    stereo_meter(const stereo_meter &) = delete;
    stereo_meter &operator=(const stereo_meter &) = delete;
    void add(const std::vector<int32_t> &s) { ebur128_add_frames_int(st, s.data(), s.size() / 2); }
    double loudness() const {
        double l = -HUGE_VAL;
        ebur128_loudness_global(st, &l);
        return l;
    }
    double true_peak_db() const {
        double p = 0;
        for (unsigned c = 0; c < 2; ++c) {
            double v = 0;
            ebur128_true_peak(st, c, &v);
            p = std::max(p, v);
        }
        return 20 * std::log10(std::max(p, 1e-12));
    }
};

std::vector<int32_t> downmix_of(const std::vector<int32_t> &in, uint32_t mask) {
    const downmix d(mask);
    const size_t ch = static_cast<size_t>(d.channels()), frames = in.size() / ch;
    std::vector<int32_t> out(2 * frames);
    for (size_t f = 0; f < frames; ++f) d.frame(in.data() + f * ch, out[2 * f], out[2 * f + 1]);
    return out;
}

int32_t q16_of_cdb(int cdb) { return static_cast<int32_t>(std::lround(65536.0 * std::pow(10.0, cdb / 2000.0))); }

struct result {
    double off = 0, on = 0, peak_db = -200, deepest_db = 0;
    int64_t limited = 0;
    bool ok = true;
};

// The effect through a block runner, with or without its level stage; the
// stage's latency is taken off the front and drained at the end.
result run(const key &k, test_signal s, bool stage, level_mode level, int balance_cdb = 0) {
    const int64_t frames = kSeconds * k.rate;
    std::vector<int32_t> in = make_test_signal(s, k.mask, frames);
    if (k.mono)
        for (size_t f = 0; f < in.size(); f += 2) in[f + 1] = in[f];
    result r;
    {
        stereo_meter m(k.rate);
        m.add(downmix_of(in, k.mask));
        r.off = m.loudness();
    }
    block_runner fx(off_signal::downmix);
    fx.set_level_stage(stage);
    if (balance_cdb != 0) {
        const auto b = balance_gains_q16(q16_of_cdb(-std::abs(balance_cdb)), balance_cdb);
        fx.force_balance(b[0], b[1]);
    }
    if (!fx.start(config_of(k, level)).empty()) {
        r.ok = false;
        return r;
    }
    std::vector<int32_t> out(static_cast<size_t>(2 * (frames + fx.latency())));
    r.ok = fx.process(in.data(), out.data(), frames);
    fx.drain(out.data() + 2 * frames, fx.latency());
    out.erase(out.begin(), out.begin() + 2 * fx.latency());
    stereo_meter m(k.rate);
    m.add(out);
    r.on = m.loudness();
    r.peak_db = m.true_peak_db();
    r.limited = fx.limited();
    r.deepest_db = 20 * std::log10(fx.deepest_q30() / 1073741824.0);
    return r;
}

template <class F>
void for_all(const std::vector<key> &keys, F f) {
    std::atomic<size_t> next{0};
    const unsigned n = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < n; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < keys.size();) f(i);
        });
    for (auto &w : workers) w.join();
}

struct measured {
    int gain_cdb = 0, spread_cdb = 0, balance_cdb = 0;
    bool ok = true;
};

// The gain each signal needs (off minus on, dB) at a balance; the gain
// is the middle of the smallest and the largest.
struct needs {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    double centre = 0, rest = 0;  // the centre-heavy signal's, and the mean of the others'
    bool ok = true;
};

needs needs_at(const key &k, int balance_cdb) {
    needs n;
    int others = 0;
    for (const test_signal_info &s : test_signals()) {
        const result r = run(k, s.id, false, level_mode::library, balance_cdb);
        if (!r.ok || !std::isfinite(r.on) || !std::isfinite(r.off)) n.ok = false;
        const double d = r.off - r.on;
        n.lo = std::min(n.lo, d);
        n.hi = std::max(n.hi, d);
        if (s.id == test_signal::dialogue) {
            n.centre = d;
        } else {
            n.rest += d;
            ++others;
        }
    }
    if (others) n.rest /= others;
    return n;
}

// Layouts with a centre channel: the balance that gives the dialogue (on
// the centre) the same gain as the signals on every channel, found by the
// secant method from 0 and the first difference (three steps, to the
// hundredth of a dB); the effect's response to it is close to linear.
int balance_of(const key &k) {
    if (k.mono || !(k.mask & ULO_VS_CH_FC)) return 0;
    int b0 = 0;
    needs n0 = needs_at(k, b0);
    int b1 = static_cast<int>(std::lround((n0.centre - n0.rest) * 100));
    for (int step = 0; step < 3 && b1 != b0; ++step) {
        const needs n1 = needs_at(k, b1);
        const double f0 = n0.centre - n0.rest, f1 = n1.centre - n1.rest;
        if (f1 == f0) break;
        const int b2 = static_cast<int>(std::lround(b1 - f1 * (b1 - b0) / (f1 - f0)));
        b0 = b1;
        n0 = n1;
        b1 = std::clamp(b2, -1200, 1200);
    }
    return b1;
}

std::vector<measured> measure(const std::vector<key> &keys) {
    std::vector<measured> out(keys.size());
    for_all(keys, [&](size_t i) {
        const int b = balance_of(keys[i]);
        const needs n = needs_at(keys[i], b);
        out[i].ok = n.ok;
        out[i].balance_cdb = b;
        out[i].gain_cdb = static_cast<int>(std::lround((n.lo + n.hi) / 2 * 100));
        out[i].spread_cdb = static_cast<int>(std::lround((n.hi - n.lo) * 100));
    });
    return out;
}

std::string layout_comment(uint32_t mask) { return mask == kMonoInputMask ? "mono" : layout_name(mask); }

std::string entry_line(const key &k, const measured &m) {
    char line[200];
    std::snprintf(line, sizeof line, "{\"%s\", %d, %d, %d, 0x%x, %d, %d, %d, %d, %d, %d},  // %s", k.p->name,
                  k.strategy, k.mode, k.rate, k.table_mask(), k.strength, m.gain_cdb, q16_of_cdb(m.gain_cdb),
                  m.spread_cdb, m.balance_cdb, q16_of_cdb(-std::abs(m.balance_cdb)), layout_comment(k.table_mask()).c_str());
    return line;
}

int write_table(const char *path) {
    const std::vector<key> keys = all_keys();
    const std::vector<measured> m = measure(keys);
    std::ostringstream o;
    o << "// The front-ends' level-matching table (tools/common/level.h), measured by\n"
         "//   scripts/measure-level.sh   (build/dev/tools/level/ulo_level_table --write tools/common/level_table.inc)\n"
         "// Fields: preset, strategy, mode, rate, input mask, strength, gain in\n"
         "// hundredths of a dB, the gain in Q16, the spread over the program set in\n"
         "// hundredths of a dB, the centre's input balance in hundredths of a dB and\n"
         "// its attenuation in Q16. Generated: edit by measuring again.\n";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!m[i].ok) {
            std::fprintf(stderr, "ulo_level_table: the effect refused %s\n", entry_line(keys[i], m[i]).c_str());
            return 1;
        }
        o << entry_line(keys[i], m[i]) << '\n';
    }
    if (const std::string why = ulo_front::write_whole_file(path, o.str()); !why.empty()) {
        std::fprintf(stderr, "ulo_level_table: cannot write %s: %s\n", path, why.c_str());
        return 1;
    }
    std::fprintf(rep, "%zu entries written to %s\n", keys.size(), path);
    return 0;
}

// The committed table (compiled into the front-end layer) against a new
// measurement; `path` is the file it was compiled from, whose entries
// must be those compiled in.
int check_table(const char *path) {
    const std::vector<key> keys = all_keys();
    const std::vector<measured> m = measure(keys);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int bad = 0;
    const auto table = level_table();
    if (table.size() != keys.size()) {
        std::fprintf(rep, "the table has %zu entries, the measurement %zu\n", table.size(), keys.size());
        ++bad;
    }
    for (size_t i = 0; i < keys.size() && i < table.size(); ++i) {
        const key &k = keys[i];
        const level_entry &e = table[i];
        if (std::strcmp(e.preset, k.p->name) != 0 || e.strategy != k.strategy || e.mode != k.mode ||
            e.rate != k.rate || e.mask != k.table_mask() || e.strength != k.strength) {
            std::fprintf(rep, "entry %zu is not %s\n", i, entry_line(k, m[i]).c_str());
            ++bad;
            continue;
        }
        const int diff = std::abs(e.gain_cdb - m[i].gain_cdb);
        if (diff > 5 || e.gain_q16 != q16_of_cdb(e.gain_cdb) || std::abs(e.balance_cdb - m[i].balance_cdb) > 5 ||
            e.balance_q16 != q16_of_cdb(-std::abs(e.balance_cdb)) || !m[i].ok) {
            std::fprintf(rep, "measured %s, the table has %.2f dB\n", entry_line(k, m[i]).c_str(), e.gain_cdb / 100.0);
            ++bad;
        }
        // The table compiled in is the file's.
        char want[200];
        std::snprintf(want, sizeof want, "{\"%s\", %d, %d, %d, 0x%x, %d, %d, %d, %d, %d, %d},", e.preset, e.strategy,
                      e.mode, e.rate, e.mask, e.strength, e.gain_cdb, e.gain_q16, e.spread_cdb, e.balance_cdb,
                      e.balance_q16);
        if (text.find(want) == std::string::npos) {
            std::fprintf(rep, "%s is not in %s\n", want, path);
            ++bad;
        }
    }
    std::fprintf(rep, "%zu entries measured, %d differ\n", keys.size(), bad);
    return bad ? 1 : 0;
}

int verify(bool stage) {
    std::vector<key> keys;
    for (const key &k : all_keys())
        if (k.strength == kStrengthFull) keys.push_back(k);
    const auto sigs = test_signals();
    std::vector<std::vector<result>> res(keys.size(), std::vector<result>(sigs.size()));
    for_all(keys, [&](size_t i) {
        for (size_t s = 0; s < sigs.size(); ++s) res[i][s] = run(keys[i], sigs[s].id, stage, level_mode::matched);
    });
    std::fprintf(rep, "%-9s %-8s %-5s %-4s %-6s", "preset", "strategy", "mode", "rate", "layout");
    for (const auto &s : sigs) std::fprintf(rep, " %9s", s.name);
    std::fprintf(rep, "   peak dBTP  limited samples per signal\n");
    double worst = 0, top = -200;
    int64_t limited = 0;
    int beyond = 0;
    double deepest = 0;
    bool ok = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        const key &k = keys[i];
        std::fprintf(rep, "%-9s %-8s %-5d %-4d %-6s", k.p->name, k.strategy == 0 ? "hp" : "spk", k.mode, k.rate / 1000,
                    layout_comment(k.table_mask()).c_str());
        double peak = -200;
        int64_t lim = 0;
        const double allowed = 1.0;
        for (const result &r : res[i]) {
            std::fprintf(rep, " %+8.2f ", r.on - r.off);
            if (!r.ok || !(std::fabs(r.on - r.off) <= allowed)) ok = false;
            if (std::fabs(r.on - r.off) > 1.0) ++beyond;
            worst = std::max(worst, std::fabs(r.on - r.off));
            peak = std::max(peak, r.peak_db);
            lim += r.limited;
        }
        top = std::max(top, peak);
        limited += lim;
        std::fprintf(rep, "  %+7.2f   ", peak);
        for (const result &r : res[i]) {
            std::fprintf(rep, " %lld", static_cast<long long>(r.limited));
            if (r.limited) std::fprintf(rep, " (%.1f dB)", r.deepest_db);
            deepest = std::min(deepest, r.deepest_db);
        }
        std::fprintf(rep, "\n");
    }
    std::fprintf(rep,
                 "largest |on - off| %.2f LU (%d of %zu beyond 1 LU), highest true peak %+.2f dBTP, %lld samples "
                 "limited, deepest reduction %.1f dB\n",
                 worst, beyond, keys.size() * sigs.size(), top, static_cast<long long>(limited), deepest);
    if (stage && (!ok || top > -1.0)) {
        std::fprintf(rep, "on and off differ by more than 1 LU, or a true peak exceeds -1 dBTP\n");
        return 1;
    }
    return 0;
}

int write_signals(const std::string &dir) {
    for (const layout &l : effect_layouts())
        for (const test_signal_info &s : test_signals()) {
            const std::string path = dir + "/" + s.name + "-" + layout_name(l.mask) + ".wav";
            const int64_t frames = kSeconds * 48000;
            const std::vector<int32_t> in = make_test_signal(s.id, l.mask, frames);
            SF_INFO info{};
            info.samplerate = 48000;
            info.channels = channel_count(l.mask);
            info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
            SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
            if (!f) {
                std::fprintf(stderr, "ulo_level_table: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
                return 1;
            }
            // The effect's channel order is the mask's bit order, which is
            // WAVE_FORMAT_EXTENSIBLE's too (for the bits the effect has).
            const bool wrote = sf_write_int(f, in.data(), static_cast<sf_count_t>(in.size())) ==
                               static_cast<sf_count_t>(in.size());
            if (sf_close(f) != 0 || !wrote) {
                std::fprintf(stderr, "ulo_level_table: writing %s failed\n", path.c_str());
                return 1;
            }
        }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The library's own lines ("buffer size : 8192" per initialisation)
    // would bury the report: they go to /dev/null, the report to the
    // original standard output.
    std::fflush(stdout);
    const int report = dup(1);
    if (report < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
    rep = fdopen(report, "w");
    if (!rep) return 1;
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "--write" && argc == 3) return write_table(argv[2]);
    if (what == "--check" && argc == 3) return check_table(argv[2]);
    if (what == "--verify" && argc == 2) return verify(true);
    if (what == "--library" && argc == 2) return verify(false);
    if (what == "--signals" && argc == 3) return write_signals(argv[2]);
    std::fprintf(stderr,
                 "usage: ulo_level_table --write FILE | --check FILE | --verify | --library | --signals DIR\n");
    return 2;
}
