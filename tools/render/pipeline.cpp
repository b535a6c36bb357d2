#include "pipeline.h"

#include <ebur128.h>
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

#include "common/resample/soxr_stream.h"
#include "common/samples.h"
#include "common/stream_runner.h"
#include "ulo_vs.h"

namespace render {

namespace {

// Integrated loudness (EBU R128, ITU-R BS.1770) of interleaved words, and
// with true_peak the largest true peak over all channels.
class loudness_meter {
public:
    loudness_meter(uint32_t mask, int channels, unsigned rate, bool true_peak) {
        st_ = ebur128_init(static_cast<unsigned>(channels), rate,
                           true_peak ? (EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK) : EBUR128_MODE_I);
        if (!st_) return;
        // Channel weights by position: the surround pair of 5.1 and quad and
        // the side pair of 7.1 count 1.41 (+1.5 dB), the back pair of 7.1 and
        // the back centre 1, the LFE not at all.
        const bool has_side = (mask & (ULO_VS_CH_SL | ULO_VS_CH_SR)) != 0;
        unsigned k = 0;
        for (uint32_t bit = 1; bit != 0 && k < static_cast<unsigned>(channels); bit <<= 1) {
            if (!(mask & bit)) continue;
            int type = EBUR128_UNUSED;
            switch (bit) {
                case ULO_VS_CH_FL: type = EBUR128_LEFT; break;
                case ULO_VS_CH_FR: type = EBUR128_RIGHT; break;
                case ULO_VS_CH_FC: type = EBUR128_CENTER; break;
                case ULO_VS_CH_BL: type = has_side ? EBUR128_Mp135 : EBUR128_LEFT_SURROUND; break;
                case ULO_VS_CH_BR: type = has_side ? EBUR128_Mm135 : EBUR128_RIGHT_SURROUND; break;
                case ULO_VS_CH_BC: type = EBUR128_Mp180; break;
                case ULO_VS_CH_SL: type = EBUR128_LEFT_SURROUND; break;
                case ULO_VS_CH_SR: type = EBUR128_RIGHT_SURROUND; break;
                default: break;
            }
            ebur128_set_channel(st_, k++, type);
        }
        channels_ = channels;
    }
    ~loudness_meter() {
        if (st_) ebur128_destroy(&st_);
    }
    loudness_meter(const loudness_meter &) = delete;
    loudness_meter &operator=(const loudness_meter &) = delete;
    bool ok() const { return st_ != nullptr; }
    void add(const int32_t *s, int64_t frames) {
        if (st_) ebur128_add_frames_int(st_, s, static_cast<size_t>(frames));
    }
    double integrated() const {
        double l = -HUGE_VAL;
        if (st_ && ebur128_loudness_global(st_, &l) != EBUR128_SUCCESS) l = -HUGE_VAL;
        return l;
    }
    double true_peak() const {  // linear, 1.0 full scale
        double peak = 0;
        for (int c = 0; st_ && c < channels_; ++c) {
            double p = 0;
            if (ebur128_true_peak(st_, static_cast<unsigned>(c), &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
        }
        return peak;
    }

private:
    ebur128_state *st_ = nullptr;
    int channels_ = 0;
};

// Passes exactly `target` frames on: cuts what goes beyond, pads silence at
// the end. Resampling changes lengths by a frame or so; the output keeps the
// input's length. Where the length is not known at the start (a stream),
// the target is set before finish().
class length_fitter {
public:
    length_fitter(int channels, int64_t target, sink next)
        : channels_(channels), target_(target), next_(std::move(next)) {}
    void set_target(int64_t target) { target_ = target; }
    bool push(const int32_t *s, int64_t frames) {
        const int64_t take = target_ == kUnknown ? frames : std::min(frames, target_ - done_);
        if (take <= 0) return true;
        done_ += take;
        return next_(s, take);
    }
    bool finish() {
        std::vector<int32_t> zeros(static_cast<size_t>(channels_) * kReadFrames, 0);
        while (done_ < target_) {
            const int64_t n = std::min<int64_t>(kReadFrames, target_ - done_);
            done_ += n;
            if (!next_(zeros.data(), n)) return false;
        }
        return true;
    }

private:
    int channels_;
    int64_t target_;
    int64_t done_ = 0;
    sink next_;
};

// Streaming resampler on interleaved 32-bit words, soxr's high quality.
class resampler {
public:
    resampler(double from, double to, int channels) : s_(from, to, channels), channels_(channels), ratio_(to / from) {
        error_ = s_.error();
    }
    resampler(const resampler &) = delete;
    resampler &operator=(const resampler &) = delete;
    const std::string &error() const { return error_; }

    bool push(const int32_t *in, int64_t frames, length_fitter &next) {
        size_t left = static_cast<size_t>(frames);
        while (left > 0) {
            size_t idone = 0, odone = 0;
            prepare(left);
            const char *err = s_.process(in, left, &idone, out_.data(), out_frames_, &odone);
            if (err) return set_error(err);
            if (odone && !next.push(out_.data(), static_cast<int64_t>(odone))) return false;
            in += idone * static_cast<size_t>(channels_);
            left -= idone;
        }
        return true;
    }
    bool finish(length_fitter &next) {
        for (;;) {
            size_t odone = 0;
            prepare(kReadFrames);
            const char *err = s_.process(nullptr, 0, nullptr, out_.data(), out_frames_, &odone);
            if (err) return set_error(err);
            if (odone == 0) return true;
            if (!next.push(out_.data(), static_cast<int64_t>(odone))) return false;
        }
    }

private:
    void prepare(size_t in_frames) {
        out_frames_ = static_cast<size_t>(static_cast<double>(in_frames) * ratio_) + 256;
        out_.resize(out_frames_ * static_cast<size_t>(channels_));
    }
    bool set_error(const char *err) {
        error_ = err;
        return false;
    }
    ulo_resample::stream s_;
    int channels_;
    double ratio_;
    size_t out_frames_ = 0;
    std::vector<int32_t> out_;
    std::string error_;
};

// Progress bar on standard error, only when it is a terminal and the
// length is known.
class progress {
public:
    progress(bool on, int64_t total) : on_(on && total > 0 && isatty(STDERR_FILENO)), total_(total) {}
    void update(int64_t done) {
        if (!on_) return;
        const int pct = static_cast<int>(static_cast<double>(std::min(done, total_)) * 100.0 / static_cast<double>(total_));
        if (pct == last_) return;
        last_ = pct;
        constexpr int width = 40;
        const int fill = pct * width / 100;
        std::fprintf(stderr, "\r%s: [%.*s%*s] %3d%%", kProgram, fill,
                     "########################################", width - fill, "", pct);
        std::fflush(stderr);
    }
    void clear() {
        if (on_ && last_ >= 0) std::fprintf(stderr, "\r%*s\r", 60 + static_cast<int>(std::strlen(kProgram)), "");
        last_ = -1;
    }

private:
    bool on_;
    int64_t total_;
    int last_ = -1;
};

// The true peak of interleaved stereo words, from the signal resampled to
// eight times its rate (libsoxr, high quality): libebur128 oversamples 48
// kHz only four times, which can read a peak a little low.
class true_peak_meter {
public:
    explicit true_peak_meter(double rate) : s_(rate, rate * kFactor, 2, ulo_resample::output_words::float64) {}
    true_peak_meter(const true_peak_meter &) = delete;
    true_peak_meter &operator=(const true_peak_meter &) = delete;
    bool ok() const { return s_.ok(); }
    void add(const int32_t *s, int64_t frames) {
        size_t left = static_cast<size_t>(frames);
        while (s_.ok() && left > 0) {
            size_t idone = 0, odone = 0;
            out_.resize(2 * (left * kFactor + 256));
            if (s_.process(s, left, &idone, out_.data(), out_.size() / 2, &odone)) return;
            take(odone);
            s += 2 * idone;
            left -= idone;
        }
    }
    double peak() {  // linear, 1.0 full scale; ends the input
        for (size_t odone = 1; s_.ok() && odone > 0;) {
            out_.resize(2 * 4096);
            if (s_.process(nullptr, 0, nullptr, out_.data(), 4096, &odone)) break;
            take(odone);
        }
        return peak_;
    }

private:
    static constexpr size_t kFactor = 8;
    void take(size_t frames) {
        for (size_t i = 0; i < 2 * frames; ++i) peak_ = std::max(peak_, std::fabs(out_[i]));
    }
    ulo_resample::stream s_;
    std::vector<double> out_;
    double peak_ = 0;
};

}  // namespace

int run_pipeline(const options &opt, input &in, const layout_choice &lay, ulo_front::block_runner &effect,
                 int32_t fx_rate, output &out, render_result &r) {
    const bool chatty = !opt.quiet;
    const std::string &in_q = in.q;
    const std::string &out_q = out.q;
    const int channels = in.channels;
    const int fx_channels = lay.fx_channels;
    const uint32_t mask = lay.mask;
    const std::vector<int> &order = lay.order;
    const bool reorder = lay.reorder;
    const int32_t in_rate = in.info.samplerate;
    const bool resample = fx_rate != in_rate;
    const bool known = in.known;
    const int64_t n_in = in.n_in, stated = in.stated;
    const int in_sub = in.sub;
    // Pipeline: read -> reorder -> [resample to 48000] -> effect ->
    // [resample back] -> [measure] -> write, or with --match-loudness
    // spool, then the gain that matches the loudness, then write.
    const bool measure = chatty || opt.match_loudness;
    loudness_meter meter_in(mask, fx_channels, static_cast<unsigned>(in_rate), false);
    loudness_meter meter_out(ULO_VS_CH_FL | ULO_VS_CH_FR, 2, static_cast<unsigned>(in_rate), opt.match_loudness);
    if (measure && (!meter_in.ok() || !meter_out.ok())) return fail(1, "cannot measure the loudness: out of memory");
    std::unique_ptr<true_peak_meter> peak8;
    if (opt.match_loudness) {
        peak8 = std::make_unique<true_peak_meter>(in_rate);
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
    const int64_t n_fx = resample && known ? std::max<int64_t>(1, scaled_length(n_in, kEffectRate, in_rate)) : n_in;
    if (resample) {
        back = std::make_unique<resampler>(kEffectRate, in_rate, 2);
        back_fit = std::make_unique<length_fitter>(2, n_in, write_sink);
        fx_out = [&](const int32_t *s, int64_t n) { return back->push(s, n, *back_fit); };
    }
    ulo_front::stream_runner fx(effect, fx_channels, opt.block, opt.fade_in, opt.fade_out, fx_out);
    sink fx_in = [&](const int32_t *s, int64_t n) { return fx.push(s, n); };
    if (resample) {
        fwd = std::make_unique<resampler>(in_rate, kEffectRate, fx_channels);
        fwd_fit = std::make_unique<length_fitter>(fx_channels, n_fx, fx_in);
        if (!fwd->error().empty() || !back->error().empty())
            return fail(1, "cannot resample: " + fwd->error() + back->error());
    }


    const bool float_in = is_float_subtype(in_sub);
    const bool mpeg = is_mpeg(in_sub);
    std::vector<int32_t> words_in(static_cast<size_t>(kReadFrames * channels));
    std::vector<int32_t> ordered(static_cast<size_t>(kReadFrames * fx_channels));
    std::vector<double> floats(float_in ? words_in.size() : 0);
    double peak_in = 0;
    int64_t clamped_in = 0, read_total = 0;
    progress bar(chatty, n_in);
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
            for (sf_count_t i = 0; i < got * channels; ++i) {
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
        if (reorder) {
            for (sf_count_t f = 0; f < got; ++f)
                for (int k = 0; k < fx_channels; ++k)
                    ordered[static_cast<size_t>(f * fx_channels + k)] =
                        words_in[static_cast<size_t>(f * channels + order[static_cast<size_t>(k)])];
            frame_data = ordered.data();
        }
        const size_t n = static_cast<size_t>(got) * static_cast<size_t>(fx_channels);
        if (!float_in) peak_in = abs_peak(frame_data, n, peak_in);
        if (measure) meter_in.add(frame_data, got);
        read_total += got;
        ok = resample ? fwd->push(frame_data, got, *fwd_fit) : fx.push(frame_data, got);
        bar.update(read_total);
    }
    if (g_stop) return interrupted();
    if (ok && sf_error(in.file.get()) != SF_ERR_NO_ERROR) {
        bar.clear();
        return fail(1, "cannot read " + in_q + ": " + sf_strerror(in.file.get()));
    }
    if (ok && in.src.lost()) {
        bar.clear();
        return fail(1, "cannot read " + in_q + ": its header sent the reader past its audio, which a stream cannot give again; "
                           "save it to a file and render that");
    }
    if (ok && read_total == 0) {
        bar.clear();
        return fail(1, "cannot use " + in_q + ": it holds no audio");
    }
    // Fewer frames than the header announced (a FLAC file cut at a frame's
    // end reads without error), or a FLAC file with audio past its stated
    // total; caught before the padding below makes up the difference.
    if (ok && known && read_total < stated) {
        bar.clear();
        return refuse_cut_short(in_q);
    }
    // A stream that ends inside the audio its header announces, within the
    // last frame (libsndfile reads whole frames only), as a file would be.
    if (ok && known && in.hdr.audio_at && !in.hdr.audio_to_end &&
        !in.src.reaches(*in.hdr.audio_at + in.hdr.audio_size)) {
        bar.clear();
        return refuse_cut_short(in_q);
    }
    if (ok && known && read_total > stated) {
        bar.clear();
        return fail(1, "cannot read " + in_q + ": it holds more audio than its header says (" +
                           std::to_string(read_total) + " frames, the header says " + std::to_string(stated) +
                           "); it may be damaged");
    }
    if (resample) {
        fwd_fit->set_target(std::max<int64_t>(1, scaled_length(read_total, kEffectRate, in_rate)));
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
        constexpr double kCeilingDbtp = -1.0;
        const double tp = std::max(meter_out.true_peak(), peak8->peak());
        if (!std::isfinite(loud_in) || !std::isfinite(loud_fx)) {
            gain_db = 0;
            gain_why = "too short or too quiet to measure, left as it is";
        } else {
            gain_db = loud_in - loud_fx;
            gain_why = "matching the loudness";
            if (tp > 0 && gain_db > kCeilingDbtp - 20.0 * std::log10(tp)) {
                gain_db = kCeilingDbtp - 20.0 * std::log10(tp);
                gain_why = "matching the loudness, held to a true peak of -1 dBTP";
            }
        }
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
        if (fx.failed()) return fail(1, "the effect failed on a block of " + in_q);
        if (resample && (!fwd->error().empty() || !back->error().empty()))
            return fail(1, "cannot resample: " + fwd->error() + back->error());
        if (spool_errno)
            return fail(1, "cannot write the temporary file: " + std::string(std::strerror(spool_errno)));
        if (writer.too_big())
            return fail(1, "cannot write " + out_q + ": the result is larger than " + out.type->name +
                               " files can hold (4 GiB); write .w64, .rf64 or .caf instead");
        return fail(1, "cannot write " + out_q + ": " + write_failure(out));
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
    r.note = fx.note();
    return 0;
}

}  // namespace render
