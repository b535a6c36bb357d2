/*
 * Carries one render from parsed options to a committed output and a printed summary. Each step
 * either fills an object that the next ones read or returns a non-zero exit status, which ends the
 * run at once. The input settles the layout and the rate, these shape the effect's record, and the
 * started effect is then handed by reference to the pipeline together with input and output. The
 * output is opened only after the record has been accepted, and committed only after the pipeline
 * has succeeded.
 */
#include "render.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base.h"
#include "effect_lines.h"
#include "common/block_runner.h"
#include "common/rates.h"
#include "common/record.h"
#include "input.h"
#include "layouts.h"
#include "output.h"
#include "pipeline.h"
#include "common/record_check.h"
#include "ulo_vs.h"

namespace render {

namespace {

std::string dbfs_text(double peak) {  // peak as a fraction of full scale
    if (!(peak > 0)) return "-inf dBFS";
    const double db = 20.0 * std::log10(peak);
    char buf[32];
    // The plus sign starts at 0.005 dB, where two decimals round to 0.01, so a peak of exactly 1.0
    // prints as 0.00 without a sign.
    std::snprintf(buf, sizeof buf, db >= 0.005 ? "+%.2f dBFS" : "%.2f dBFS", db);
    return buf;
}

std::string lufs_text(double l) {
    if (!std::isfinite(l)) return "-inf LUFS";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f LUFS", l);
    return buf;
}

// Everything goes to standard error, because standard output may be carrying the audio itself. The
// loudness fields hold measurements here: the caller prints only when not quiet, and then the
// pipeline runs its meters.
void print_summary(const options &opt, const output &out, const layout_choice &lay, const built_config &cfg,
                   int32_t in_rate, const render_result &r, std::chrono::steady_clock::time_point started) {
    if (!r.note.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, r.note.c_str());
    // Frames are counted as read from the input, before any resampling, so the input's rate is the
    // right divisor: 96000 frames at 48000 Hz last 2.000 s.
    const double seconds = static_cast<double>(r.frames) / in_rate;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s: wrote %s (%s to stereo, preset %s, strategy %s, mode %d, %d Hz)\n",
                 kProgram, out.to_stdout ? "standard output" : opt.out.c_str(), lay.words.c_str(),
                 cfg.preset_name.c_str(), ulo_front::strategy_word(cfg.info.strategy), opt.mode, in_rate);
    if (out.type->lossy)
        std::fprintf(stderr, "  output           %s, lossy (quality %d of 10)\n", out.type->name, out.quality);
    std::fprintf(stderr, "  frames           %lld\n", static_cast<long long>(r.frames));
    std::fprintf(stderr, "  duration         %.3f s\n", seconds);
    std::string clamp_note;
    if (r.clamped_in > 0)
        clamp_note = " (" + std::to_string(r.clamped_in) + (r.clamped_in == 1 ? " sample" : " samples") +
                     " above full scale, clamped)";
    std::fprintf(stderr, "  peak in          %s%s\n", dbfs_text(r.peak_in).c_str(), clamp_note.c_str());
    std::fprintf(stderr, "  peak out         %s\n", dbfs_text(r.peak_out).c_str());
    // The effect's loudness was metered before the gain, so the gain in dB is added here: -20 LUFS
    // with +3 dB gives -17.
    const double loud_out = r.loud_fx + r.gain_db;
    std::string change = "n/a";
    // Both values must be finite, since the difference of two infinities is NaN; otherwise the
    // change stays "n/a".
    if (std::isfinite(r.loud_in) && std::isfinite(loud_out)) {
        char buf[32];
        const double lu = loud_out - r.loud_in;
        std::snprintf(buf, sizeof buf, "%+.1f LU", std::fabs(lu) < 0.05 ? 0.0 : lu);  // no "-0.0"
        change = buf;
    }
    std::fprintf(stderr, "  loudness         %s in, %s out (%s)\n", lufs_text(r.loud_in).c_str(),
                 lufs_text(loud_out).c_str(), change.c_str());
    if (opt.gain_db || opt.match_loudness) {
        std::string clip_note;
        if (r.clipped > 0)
            clip_note = "; " + std::to_string(r.clipped) + " samples clipped at full scale";
        std::fprintf(stderr, "  gain             %+.2f dB (%s%s)\n", r.gain_db, r.gain_why.c_str(), clip_note.c_str());
    }
    if (opt.level == ulo_front::level_mode::matched)
        std::fprintf(stderr, "  level            matched to the down-mix (%+.2f dB; limiter reduced %lld samples)\n",
                     r.level_gain_db, static_cast<long long>(r.limited));
    std::fprintf(stderr, "  at 24-bit limit  %lld samples\n", static_cast<long long>(r.at_limit));
    // Seconds of audio per second of wall time, counted from the start of the run: 60 s rendered
    // in 2 s prints 30.0x.
    std::fprintf(stderr, "  real-time factor %.1fx\n", elapsed > 0 ? seconds / elapsed : 0.0);
}

// The effect's rate for the input: its own where the effect takes it, else
// 48000 Hz (resampled). Returns 0, or the exit status after reporting.
int choose_rate(const options &opt, const input &in, int32_t &fx_rate) {
    const int32_t in_rate = in.info.samplerate;
    if (!rate_accepted(in_rate)) return refuse_rate(in.q, in_rate);
    const bool resample = !ulo_front::effect_takes_rate(in_rate);
    if (resample && opt.no_resample)
        return fail(1, "cannot render " + in.q + ": its rate is " + std::to_string(in_rate) +
                           " Hz and the effect takes 44100 or 48000 Hz (without --no-resample it is resampled)");
    // An input at 44100 Hz keeps its rate, while one at 96000 Hz sets 48000 here; the pipeline
    // resamples whenever this differs from the input's rate.
    fx_rate = resample ? kEffectRate : in_rate;
    return 0;
}

// Builds the record for the layout and rate, prints it with --print-config,
// checks it and starts the effect on it. Returns 0, or the exit status.
int start_effect(const options &opt, const input &in, const layout_choice &lay, int32_t fx_rate, built_config &cfg,
                 ulo_front::block_runner &effect) {
    cfg = build_config(opt, lay.mask, fx_rate);
    // This comes before the printing, so a record refused here is never shown by --print-config.
    if (const std::string e = ulo_front::check_pass_through(cfg.info, ulo_front::record_words{"", lay.words}); !e.empty())
        return fail(1, "cannot render " + in.q + ": " + e);
    if (opt.print_config) {
        std::fputs(describe_config(cfg.info, opt.mode, cfg.preset_name).c_str(), stdout);
        std::fflush(stdout);
    }
    // The tool's own check of the record says what is wrong in the user's
    // words; the effect's line follows as a detail.
    ulo_front::record_words words;
    // The subject of a refusal: the option if the user gave one, else the preset that brought the
    // strategy in.
    words.strategy = opt.strategy ? std::string("--strategy ") + ulo_front::strategy_word(*opt.strategy) : "the " + cfg.preset_name + " preset";
    words.layout = lay.words;
    const std::string plain = ulo_front::check_record(cfg.info, opt.mode, words);
    if (!plain.empty()) {
        // The effect's own line, as a detail: it is given the record anyway.
        int32_t mem_size = 0, temp_size = 0;
        ulo_vs_get_memsize(&mem_size, &temp_size);
        // Rounded up to whole 64-bit words, which also aligns the block to them: 100 bytes need 13
        // words.
        std::vector<uint64_t> block_mem((static_cast<size_t>(mem_size) + 7) / 8);
        int32_t rc = 0;
        std::string said = effect_says([&] { rc = ulo_vs_init(block_mem.data(), &cfg.info); });
        // The mode is set only after a successful init, which itself selects mode 0. If the effect
        // accepts both calls, rc stays 0 and the message carries no detail from it.
        if (rc == 0 && opt.mode != 0) said = effect_says([&] { rc = ulo_vs_set_mode(block_mem.data(), opt.mode); });
        return fail(1, "cannot render " + in.q + ": " + plain +
                           (rc != 0 ? " (the effect says: " + said + ")" : ""));
    }
    std::string refused;
    ulo_front::effect_config c{cfg.info, opt.mode};
    c.level = opt.level;
    // Taken from the file's own channel count, not from the layout chosen for the effect.
    c.mono_input = in.info.channels == 1;
    effect.set_level_stage(opt.level == ulo_front::level_mode::matched);
    const std::string said = effect_says([&] { refused = effect.start(c); });
    // The returned reason serves only as the sign of failure; the text shown is what the effect
    // said during the start.
    if (!refused.empty()) return fail(1, "the effect refused the settings: " + said);
    return 0;
}

}  // namespace

// Input, output type, layout, rate, effect; then the output opened, the
// pipeline run and the output committed.
int run_render(const options &opt) {
    const auto started = std::chrono::steady_clock::now();
    const bool chatty = !opt.quiet;
    catch_signals();

    input in;
    if (const int rc = open_input(opt, in)) return rc;
    output out;
    if (const int rc = choose_output(opt, in, out)) return rc;
    layout_choice lay;
    if (const int rc = choose_layout(opt, in, lay)) return rc;
    int32_t fx_rate = 0;
    if (const int rc = choose_rate(opt, in, fx_rate)) return rc;
    built_config cfg;
    ulo_front::block_runner effect(ulo_front::off_signal::silence);
    if (const int rc = start_effect(opt, in, lay, fx_rate, cfg, effect)) return rc;
    // Without an output name the run ends in success here, with the settings checked and the
    // record printed if asked for, but no audio rendered.
    if (opt.out.empty()) return 0;

    const int32_t in_rate = in.info.samplerate;
    if (fx_rate != in_rate && chatty)
        std::fprintf(stderr, "%s: resampling %d Hz to %d Hz for the effect and back\n", kProgram, in_rate,
                     kEffectRate);
    // Dither only changes what is rounded to 16 bits or fewer.
    const int out_sub = out.format & SF_FORMAT_SUBMASK;
    // Silent for 16-bit integer output, where 16 < 24 holds. Floating point is tested separately,
    // so it gets the notice whatever its bit count.
    if (opt.dither && chatty && !(subtype_bits(out_sub) < 24 && !is_float_subtype(out_sub)))
        std::fprintf(stderr, "%s: --dither does nothing here: it applies to 16-bit output and %s is %s\n", kProgram,
                     out.q.c_str(),
                     out.type->lossy                      ? (std::string(out.type->name) + ", lossy").c_str()
                     : out_sub == SF_FORMAT_PCM_24        ? "24-bit"
                     : out_sub == SF_FORMAT_PCM_32        ? "32-bit"
                                                          : "floating point");
    if (const int rc = open_output(in_rate, out)) return rc;
    render_result r;
    if (const int rc = run_pipeline(opt, in, lay, effect, fx_rate, out, r)) return rc;
    // A failed or interrupted pipeline has returned before this point, so its output is never
    // committed, and the summary's "wrote" line appears only once the commit has succeeded.
    if (const int rc = commit_output(out)) return rc;
    if (chatty) print_summary(opt, out, lay, cfg, in_rate, r, started);
    return 0;
}

}  // namespace render
