#include "pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/samples.h"
#include "common/stream_runner.h"
#include "loudness.h"
#include "progress.h"
#include "resample_stage.h"
#include "ulo_vs.h"

namespace render {

namespace {

// Why an input read to its end cannot be rendered: a read error, a stream
// whose header sent the reader past its audio, no audio at all, or less or
// more audio than its header says. 0 when it can; the bar is cleared before
// the message.
int refuse_read_input(input &in, int64_t read_total, progress &bar) {
    if (sf_error(in.file.get()) != SF_ERR_NO_ERROR) {
        bar.clear();
        return fail(1, "cannot read " + in.q + ": " + sf_strerror(in.file.get()));
    }
    if (in.src.lost()) {
        bar.clear();
        return fail(1, "cannot read " + in.q + ": its header sent the reader past its audio, which a stream cannot give again; "
                           "save it to a file and render that");
    }
    if (read_total == 0) {
        bar.clear();
        return fail(1, "cannot use " + in.q + ": it holds no audio");
    }
    // Fewer frames than the header announced (a FLAC file cut at a frame's
    // end reads without error), or a FLAC file with audio past its stated
    // total; caught before the length fitter pads up the difference.
    if (in.known && read_total < in.stated) {
        bar.clear();
        return refuse_cut_short(in.q);
    }
    // A stream that ends inside the audio its header announces, within the
    // last frame (libsndfile reads whole frames only), as a file would be.
    if (in.known && in.hdr.audio_at && !in.hdr.audio_to_end &&
        !in.src.reaches(*in.hdr.audio_at + in.hdr.audio_size)) {
        bar.clear();
        return refuse_cut_short(in.q);
    }
    if (in.known && read_total > in.stated) {
        bar.clear();
        return fail(1, "cannot read " + in.q + ": it holds more audio than its header says (" +
                           std::to_string(read_total) + " frames, the header says " + std::to_string(in.stated) +
                           "); it may be damaged");
    }
    return 0;
}

// The gain of --match-loudness: the output as loud as the input, held so
// that its true peak (linear, 1.0 full scale) stays at or below -1 dBTP.
void match_level(double loud_in, double loud_fx, double true_peak, double &gain_db, std::string &why) {
    constexpr double kCeilingDbtp = -1.0;
    if (!std::isfinite(loud_in) || !std::isfinite(loud_fx)) {
        gain_db = 0;
        why = "too short or too quiet to measure, left as it is";
        return;
    }
    gain_db = loud_in - loud_fx;
    why = "matching the loudness";
    if (true_peak > 0 && gain_db > kCeilingDbtp - 20.0 * std::log10(true_peak)) {
        gain_db = kCeilingDbtp - 20.0 * std::log10(true_peak);
        why = "matching the loudness, held to a true peak of -1 dBTP";
    }
}

}  // namespace

int run_pipeline(const options &opt, input &in, const layout_choice &lay, ulo_front::block_runner &effect,
                 int32_t fx_rate, output &out, render_result &r) {
    const bool resample = fx_rate != in.info.samplerate;
    // Pipeline: read -> reorder -> [resample to 48000] -> effect ->
    // [resample back] -> [measure] -> write, or with --match-loudness
    // spool, then the gain that matches the loudness, then write.
    const bool measure = !opt.quiet || opt.match_loudness;
    loudness_meter meter_in(lay.mask, lay.fx_channels, static_cast<unsigned>(in.info.samplerate), false);
    loudness_meter meter_out(ULO_VS_CH_FL | ULO_VS_CH_FR, 2, static_cast<unsigned>(in.info.samplerate),
                             opt.match_loudness);
    if (measure && (!meter_in.ok() || !meter_out.ok())) return fail(1, "cannot measure the loudness: out of memory");
    std::unique_ptr<true_peak_meter> peak8;
    if (opt.match_loudness) {
        peak8 = std::make_unique<true_peak_meter>(in.info.samplerate);
        if (!peak8->ok()) return fail(1, "cannot measure the true peak: out of memory");
    }
    stereo_writer writer(out.file.get(), out.format & SF_FORMAT_SUBMASK, out.plan.byte_limit, &out.status);
    writer.set_dither(opt.dither);
    if (opt.gain_db) writer.set_gain(std::pow(10.0, *opt.gain_db / 20.0));
    std::FILE *spool = opt.match_loudness ? std::tmpfile() : nullptr;
    if (opt.match_loudness && !spool) return fail(1, "cannot make a temporary file: " + std::string(std::strerror(errno)));
    struct file_closer {
        std::FILE *f;
        ~file_closer() {
            if (f) std::fclose(f);
        }
    } level_spool_closer{spool};
    int spool_errno = 0;  // a failed write to the spool
    sink write_sink = [&](const int32_t *s, int64_t n) {
        if (measure) meter_out.add(s, n);
        if (peak8) peak8->add(s, n);
        if (spool) {
            if (std::fwrite(s, sizeof(int32_t) * 2, static_cast<size_t>(n), spool) == static_cast<size_t>(n)) return true;
            spool_errno = errno;
            return false;
        }
        return writer.push(s, n);
    };

    std::unique_ptr<resampler> back, fwd;
    std::unique_ptr<length_fitter> back_fit, fwd_fit;
    sink fx_out = write_sink;
    const int64_t n_fx =
        resample && in.known ? std::max<int64_t>(1, scaled_length(in.n_in, kEffectRate, in.info.samplerate)) : in.n_in;
    if (resample) {
        back = std::make_unique<resampler>(kEffectRate, in.info.samplerate, 2);
        back_fit = std::make_unique<length_fitter>(2, in.n_in, write_sink);
        fx_out = [&](const int32_t *s, int64_t n) { return back->push(s, n, *back_fit); };
    }
    ulo_front::stream_runner fx(effect, lay.fx_channels, opt.block, opt.fade_in, opt.fade_out, fx_out);
    sink fx_in = [&](const int32_t *s, int64_t n) { return fx.push(s, n); };
    if (resample) {
        fwd = std::make_unique<resampler>(in.info.samplerate, kEffectRate, lay.fx_channels);
        fwd_fit = std::make_unique<length_fitter>(lay.fx_channels, n_fx, fx_in);
        if (!fwd->error().empty() || !back->error().empty())
            return fail(1, "cannot resample: " + fwd->error() + back->error());
    }

    const bool float_in = is_float_subtype(in.sub);
    const bool mpeg = is_mpeg(in.sub);
    std::vector<int32_t> words_in(static_cast<size_t>(kReadFrames * in.channels));
    std::vector<int32_t> ordered(static_cast<size_t>(kReadFrames * lay.fx_channels));
    std::vector<double> floats(float_in ? words_in.size() : 0);
    double peak_in = 0;
    int64_t clamped_in = 0, read_total = 0;
    progress bar(!opt.quiet, in.n_in);
    bool ok = true;
    auto interrupted = [&] {
        bar.clear();
        return fail(1, out.direct ? "interrupted; the output stream is incomplete" : "interrupted; nothing written");
    };
    while (ok) {
        if (g_stop) return interrupted();
        sf_count_t got;
        if (float_in) {
            {
                std::optional<quiet_stderr> quiet;
                if (mpeg) quiet.emplace();
                got = sf_readf_double(in.file.get(), floats.data(), kReadFrames);
            }
            for (sf_count_t i = 0; i < got * in.channels; ++i) {
                const double x = floats[static_cast<size_t>(i)];
                bool clamped = false;
                words_in[static_cast<size_t>(i)] = ulo_front::word_from_float(x, clamped);
                if (clamped && std::fabs(x) > 1.0) ++clamped_in;  // not the one step below 1.0
                if (std::isfinite(x)) peak_in = std::max(peak_in, std::fabs(x));
            }
        } else {
            got = sf_readf_int(in.file.get(), words_in.data(), kReadFrames);
        }
        if (got <= 0) {
            if (!g_stop && sf_error(in.file.get()) == SF_ERR_NO_ERROR && in.read_on()) continue;
            break;
        }
        const int32_t *frame_data = words_in.data();
        if (lay.reorder) {
            for (sf_count_t f = 0; f < got; ++f)
                for (int k = 0; k < lay.fx_channels; ++k)
                    ordered[static_cast<size_t>(f * lay.fx_channels + k)] =
                        words_in[static_cast<size_t>(f * in.channels + lay.order[static_cast<size_t>(k)])];
            frame_data = ordered.data();
        }
        const size_t n = static_cast<size_t>(got) * static_cast<size_t>(lay.fx_channels);
        if (!float_in) peak_in = abs_peak(frame_data, n, peak_in);
        if (measure) meter_in.add(frame_data, got);
        read_total += got;
        ok = resample ? fwd->push(frame_data, got, *fwd_fit) : fx.push(frame_data, got);
        bar.update(read_total);
    }
    if (g_stop) return interrupted();
    if (ok)
        if (const int rc = refuse_read_input(in, read_total, bar)) return rc;
    if (resample) {
        fwd_fit->set_target(std::max<int64_t>(1, scaled_length(read_total, kEffectRate, in.info.samplerate)));
        back_fit->set_target(read_total);
    }
    if (ok && resample) ok = fwd->finish(*fwd_fit) && fwd_fit->finish();
    if (ok) ok = fx.finish();
    if (ok && resample) ok = back->finish(*back_fit) && back_fit->finish();

    // The level: as the effect made it, or --gain, or the gain that makes
    // the output as loud as the input with its true peak at most -1 dBTP.
    const double loud_in = measure ? meter_in.integrated() : 0;
    const double loud_fx = measure ? meter_out.integrated() : 0;
    double gain_db = opt.gain_db.value_or(0.0);
    std::string gain_why = "--gain";
    if (ok && opt.match_loudness) {
        match_level(loud_in, loud_fx, std::max(meter_out.true_peak(), peak8->peak()), gain_db, gain_why);
        writer.set_gain(std::pow(10.0, gain_db / 20.0));
        std::rewind(spool);
        std::vector<int32_t> buf(static_cast<size_t>(kReadFrames) * 2);
        size_t got;
        while (ok && (got = std::fread(buf.data(), sizeof(int32_t) * 2, static_cast<size_t>(kReadFrames), spool)) > 0) {
            if (g_stop) return interrupted();
            ok = writer.push(buf.data(), static_cast<int64_t>(got));
        }
        if (ok && std::ferror(spool)) return fail(1, "cannot read the temporary file: " + std::string(std::strerror(errno)));
    }
    if (ok) ok = writer.flush();
    bar.clear();
    if (g_stop) return interrupted();
    if (!ok) {
        if (fx.failed()) return fail(1, "the effect failed on a block of " + in.q);
        if (resample && (!fwd->error().empty() || !back->error().empty()))
            return fail(1, "cannot resample: " + fwd->error() + back->error());
        if (spool_errno)
            return fail(1, "cannot write the temporary file: " + std::string(std::strerror(spool_errno)));
        if (writer.too_big())
            return fail(1, "cannot write " + out.q + ": the result is larger than " + out.type->name +
                               " files can hold (4 GiB); write .w64, .rf64 or .caf instead");
        return fail(1, "cannot write " + out.q + ": " + write_failure(out));
    }
    r.frames = read_total;
    r.peak_in = peak_in;
    r.clamped_in = clamped_in;
    r.loud_in = loud_in;
    r.loud_fx = loud_fx;
    r.gain_db = gain_db;
    r.gain_why = gain_why;
    r.peak_out = writer.peak();
    r.clipped = writer.clipped();
    r.at_limit = fx.at_limit();
    r.level_gain_db = 20.0 * std::log10(effect.gain_q16() / 65536.0);
    r.limited = effect.limited();
    r.note = fx.note();
    return 0;
}

}  // namespace render
