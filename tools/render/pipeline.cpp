#include "pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/stream_runner.h"
#include "loudness.h"
#include "progress.h"
#include "read_stage.h"
#include "resample_stage.h"
#include "ulo_vs.h"

namespace render {

namespace {

// Why an input read to its end cannot be rendered: a read error, a stream
// whose header sent the reader past its audio, no audio at all, or less or
// more audio than its header says. Empty when it can.
std::string read_input_refusal(input &in, int64_t read_total) {
    if (sf_error(in.file.get()) != SF_ERR_NO_ERROR) return "cannot read " + in.q + ": " + sf_strerror(in.file.get());
    if (in.src.lost())
        return "cannot read " + in.q + ": its header sent the reader past its audio, which a stream cannot give again; "
                                       "save it to a file and render that";
    if (read_total == 0) return "cannot use " + in.q + ": it holds no audio";
    // Fewer frames than the header announced (a FLAC file cut at a frame's
    // end reads without error), or a FLAC file with audio past its stated
    // total; caught before the length fitter pads up the difference.
    if (in.known && read_total < in.stated) return cut_short_reason(in.q);
    // A stream that ends inside the audio its header announces, within the
    // last frame (libsndfile reads whole frames only), as a file would be.
    if (in.known && in.hdr.audio_at && !in.hdr.audio_to_end && !in.src.reaches(*in.hdr.audio_at + in.hdr.audio_size))
        return cut_short_reason(in.q);
    if (in.known && read_total > in.stated)
        return "cannot read " + in.q + ": it holds more audio than its header says (" + std::to_string(read_total) +
               " frames, the header says " + std::to_string(in.stated) + "); it may be damaged";
    return "";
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

// One render's stages joined by sinks. Each step returns 0, or the exit
// status after reporting; ok_ says whether the stages still take frames
// (where not, close() says why).
class pipeline_run {
public:
    pipeline_run(const options &opt, input &in, const layout_choice &lay, ulo_front::block_runner &effect,
                 int32_t fx_rate, output &out)
        : opt_(opt), in_(in), lay_(lay), effect_(effect), out_(out), resample_(fx_rate != in.info.samplerate),
          measure_(!opt.quiet || opt.match_loudness),
          meter_in_(lay.mask, lay.fx_channels, static_cast<unsigned>(in.info.samplerate), false),
          meter_out_(ULO_VS_CH_FL | ULO_VS_CH_FR, 2, static_cast<unsigned>(in.info.samplerate), opt.match_loudness),
          writer_(out.file.get(), out.format & SF_FORMAT_SUBMASK, out.plan.byte_limit, &out.status),
          reader_(in, lay), bar_(!opt.quiet, in.n_in) {}
    pipeline_run(const pipeline_run &) = delete;
    pipeline_run &operator=(const pipeline_run &) = delete;
    ~pipeline_run() {
        if (spool_) std::fclose(spool_);
    }

    int open_level();
    int join_stages();
    int read_input();
    int end_input();
    int set_level();
    int close(render_result &r);

private:
    bool write_frames(const int32_t *s, int64_t n);
    int write_spool();
    int interrupted();
    int failure();

    const options &opt_;
    input &in_;
    const layout_choice &lay_;
    ulo_front::block_runner &effect_;
    output &out_;
    const bool resample_;  // to the effect's rate and back
    const bool measure_;   // the loudness, for the summary or --match-loudness
    loudness_meter meter_in_, meter_out_;
    std::unique_ptr<true_peak_meter> peak8_;  // --match-loudness
    stereo_writer writer_;
    std::FILE *spool_ = nullptr;  // --match-loudness: the output before its gain
    int spool_errno_ = 0;         // a failed write to the spool
    std::unique_ptr<resampler> back_, fwd_;
    std::unique_ptr<length_fitter> back_fit_, fwd_fit_;
    std::unique_ptr<ulo_front::stream_runner> fx_;
    read_stage reader_;
    int64_t read_total_ = 0;
    progress bar_;
    bool ok_ = true;
    double loud_in_ = 0, loud_fx_ = 0, gain_db_ = 0;
    std::string gain_why_ = "--gain";
};

// The meters, the output's gain and dither, and the spool of
// --match-loudness.
int pipeline_run::open_level() {
    if (measure_ && (!meter_in_.ok() || !meter_out_.ok())) return fail(1, "cannot measure the loudness: out of memory");
    if (opt_.match_loudness) {
        peak8_ = std::make_unique<true_peak_meter>(in_.info.samplerate);
        if (!peak8_->ok()) return fail(1, "cannot measure the true peak: out of memory");
    }
    writer_.set_dither(opt_.dither);
    if (opt_.gain_db) writer_.set_gain(std::pow(10.0, *opt_.gain_db / 20.0));
    spool_ = opt_.match_loudness ? std::tmpfile() : nullptr;
    if (opt_.match_loudness && !spool_)
        return fail(1, "cannot make a temporary file: " + std::string(std::strerror(errno)));
    return 0;
}

// The effect's runner and, where the input's rate is not the effect's, the
// resamplers on either side of it, each with its length fitter.
int pipeline_run::join_stages() {
    const sink to_writer = [this](const int32_t *s, int64_t n) { return write_frames(s, n); };
    sink fx_out = to_writer;
    const int64_t n_fx = resample_ && in_.known
                             ? std::max<int64_t>(1, scaled_length(in_.n_in, kEffectRate, in_.info.samplerate))
                             : in_.n_in;
    if (resample_) {
        back_ = std::make_unique<resampler>(kEffectRate, in_.info.samplerate, 2);
        back_fit_ = std::make_unique<length_fitter>(2, in_.n_in, to_writer);
        fx_out = [this](const int32_t *s, int64_t n) { return back_->push(s, n, *back_fit_); };
    }
    fx_ = std::make_unique<ulo_front::stream_runner>(effect_, lay_.fx_channels, opt_.block, opt_.fade_in,
                                                     opt_.fade_out, fx_out);
    if (resample_) {
        fwd_ = std::make_unique<resampler>(in_.info.samplerate, kEffectRate, lay_.fx_channels);
        fwd_fit_ = std::make_unique<length_fitter>(lay_.fx_channels, n_fx,
                                                   [this](const int32_t *s, int64_t n) { return fx_->push(s, n); });
        if (!fwd_->error().empty() || !back_->error().empty())
            return fail(1, "cannot resample: " + fwd_->error() + back_->error());
    }
    return 0;
}

// The last stage: the output measured, then spooled or written.
bool pipeline_run::write_frames(const int32_t *s, int64_t n) {
    if (measure_) meter_out_.add(s, n);
    if (peak8_) peak8_->add(s, n);
    if (spool_) {
        if (std::fwrite(s, sizeof(int32_t) * 2, static_cast<size_t>(n), spool_) == static_cast<size_t>(n)) return true;
        spool_errno_ = errno;
        return false;
    }
    return writer_.push(s, n);
}

// IN block by block into the stages, measured on the way.
int pipeline_run::read_input() {
    while (ok_) {
        if (g_stop) return interrupted();
        const sf_count_t got = reader_.read();
        if (got <= 0) {
            if (!g_stop && sf_error(in_.file.get()) == SF_ERR_NO_ERROR && in_.read_on()) continue;
            break;
        }
        if (measure_) meter_in_.add(reader_.frames(), got);
        read_total_ += got;
        ok_ = resample_ ? fwd_->push(reader_.frames(), got, *fwd_fit_) : fx_->push(reader_.frames(), got);
        bar_.update(read_total_);
    }
    if (g_stop) return interrupted();
    return 0;
}

// After the last block: IN checked for what it held, the fitters' lengths
// set from what was read, and what each stage holds run out.
int pipeline_run::end_input() {
    if (ok_) {
        if (const std::string why = read_input_refusal(in_, read_total_); !why.empty()) {
            bar_.clear();  // before the message
            return fail(1, why);
        }
    }
    if (resample_) {
        fwd_fit_->set_target(std::max<int64_t>(1, scaled_length(read_total_, kEffectRate, in_.info.samplerate)));
        back_fit_->set_target(read_total_);
    }
    if (ok_ && resample_) ok_ = fwd_->finish(*fwd_fit_) && fwd_fit_->finish();
    if (ok_) ok_ = fx_->finish();
    if (ok_ && resample_) ok_ = back_->finish(*back_fit_) && back_fit_->finish();
    return 0;
}

// The level: as the effect made it, or --gain, or the gain that makes
// the output as loud as the input with its true peak at most -1 dBTP.
int pipeline_run::set_level() {
    loud_in_ = measure_ ? meter_in_.integrated() : 0;
    loud_fx_ = measure_ ? meter_out_.integrated() : 0;
    gain_db_ = opt_.gain_db.value_or(0.0);
    if (!ok_ || !opt_.match_loudness) return 0;
    match_level(loud_in_, loud_fx_, std::max(meter_out_.true_peak(), peak8_->peak()), gain_db_, gain_why_);
    writer_.set_gain(std::pow(10.0, gain_db_ / 20.0));
    return write_spool();
}

// The spooled output written at the gain of --match-loudness.
int pipeline_run::write_spool() {
    std::rewind(spool_);
    std::vector<int32_t> buf(static_cast<size_t>(kReadFrames) * 2);
    size_t got;
    while (ok_ && (got = std::fread(buf.data(), sizeof(int32_t) * 2, static_cast<size_t>(kReadFrames), spool_)) > 0) {
        if (g_stop) return interrupted();
        ok_ = writer_.push(buf.data(), static_cast<int64_t>(got));
    }
    if (ok_ && std::ferror(spool_)) return fail(1, "cannot read the temporary file: " + std::string(std::strerror(errno)));
    return 0;
}

// The output flushed, and what the render measured into r.
int pipeline_run::close(render_result &r) {
    if (ok_) ok_ = writer_.flush();
    bar_.clear();
    if (g_stop) return interrupted();
    if (!ok_) return failure();
    r.frames = read_total_;
    r.peak_in = reader_.peak();
    r.clamped_in = reader_.clamped();
    r.loud_in = loud_in_;
    r.loud_fx = loud_fx_;
    r.gain_db = gain_db_;
    r.gain_why = gain_why_;
    r.peak_out = writer_.peak();
    r.clipped = writer_.clipped();
    r.at_limit = fx_->at_limit();
    r.level_gain_db = 20.0 * std::log10(effect_.gain_q16() / 65536.0);
    r.limited = effect_.limited();
    r.note = fx_->note();
    return 0;
}

int pipeline_run::interrupted() {
    bar_.clear();
    return fail(1, out_.direct ? "interrupted; the output stream is incomplete" : "interrupted; nothing written");
}

// Why a stage stopped taking frames: the effect, a resampler, the spool or
// the output.
int pipeline_run::failure() {
    if (fx_->failed()) return fail(1, "the effect failed on a block of " + in_.q);
    if (resample_ && (!fwd_->error().empty() || !back_->error().empty()))
        return fail(1, "cannot resample: " + fwd_->error() + back_->error());
    if (spool_errno_) return fail(1, "cannot write the temporary file: " + std::string(std::strerror(spool_errno_)));
    if (writer_.too_big())
        return fail(1, "cannot write " + out_.q + ": the result is larger than " + out_.type->name +
                           " files can hold (4 GiB); write .w64, .rf64 or .caf instead");
    return fail(1, "cannot write " + out_.q + ": " + write_failure(out_));
}

}  // namespace

int run_pipeline(const options &opt, input &in, const layout_choice &lay, ulo_front::block_runner &effect,
                 int32_t fx_rate, output &out, render_result &r) {
    pipeline_run run(opt, in, lay, effect, fx_rate, out);
    if (const int rc = run.open_level()) return rc;
    if (const int rc = run.join_stages()) return rc;
    if (const int rc = run.read_input()) return rc;
    if (const int rc = run.end_input()) return rc;
    if (const int rc = run.set_level()) return rc;
    return run.close(r);
}

}  // namespace render
