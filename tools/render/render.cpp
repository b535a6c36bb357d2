#include "render.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <ebur128.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/block_runner.h"
#include "common/samples.h"
#include "common/stream_runner.h"
#include "header_check.h"
#include "layouts.h"
#include "out_type.h"
#include "record_check.h"
#include "ulo_vs.h"

namespace render {

namespace {

using ulo_front::sink;  // interleaved frames

constexpr int32_t kEffectRate = 48000;  // rate that other input rates are resampled to
constexpr long kReadFrames = 4096;      // frames read from IN at a time
// Input rates the tool takes: at most 6 times fewer or 16 times more
// frames than the effect's rate, which the resampler handles well.
constexpr int64_t kMinRate = 8000;
constexpr int64_t kMaxRate = 768000;

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

int fail(int code, const std::string &msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    return code;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Header fields as stored can exceed what SF_INFO holds, hence int64_t.
bool rate_accepted(int64_t rate) { return rate >= kMinRate && rate <= kMaxRate; }
int refuse_rate(const std::string &in_q, int64_t rate) {
    return fail(1, "cannot render " + in_q + ": its rate is " + std::to_string(rate) + " Hz and the tool takes " +
                       std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz");
}
int refuse_cut_short(const std::string &in_q) {
    return fail(1, "cannot read " + in_q + ": the file is shorter than its header says; it may be truncated");
}


// Runs f with standard output going to a temporary file and returns what was
// written there: the effect reports its failures on standard output, and the
// tool passes them on as one line on standard error.
std::string capture_stdout(const std::function<void()> &f) {
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    const int saved = tmp ? dup(STDOUT_FILENO) : -1;
    if (!tmp || saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (tmp) std::fclose(tmp);
        f();
        return "";
    }
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

// The effect's failure lines joined into one, without the informational
// buffer-size line that every initialisation prints.
std::string effect_message(const std::string &captured) {
    std::string joined;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line.rfind("buffer size :", 0) == 0) continue;
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    return joined.empty() ? "no reason given" : joined;
}

// ---------------------------------------------------------------- formats

bool is_float_subtype(int sub) {
    switch (sub) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III: return true;
        default: return false;
    }
}

bool is_mpeg(int sub) {
    return sub == SF_FORMAT_MPEG_LAYER_I || sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
}

const char *subtype_name(int sub) {
    switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return "pcm8";
        case SF_FORMAT_PCM_16: return "pcm16";
        case SF_FORMAT_PCM_24: return "pcm24";
        case SF_FORMAT_PCM_32: return "pcm32";
        case SF_FORMAT_FLOAT: return "float";
        case SF_FORMAT_DOUBLE: return "double";
        default: return "encoded";
    }
}

// The output sample formats to try, most like the input first. Lossy input
// (Vorbis, Opus, MPEG) decodes to float but holds no more than 24-bit
// integers do; 8-bit input gets 16 bits, as few types store 8-bit samples.
std::vector<int> output_subtypes(sample_format f, int in_sub) {
    switch (f) {
        case sample_format::pcm16: return {SF_FORMAT_PCM_16};
        case sample_format::pcm24: return {SF_FORMAT_PCM_24};
        case sample_format::pcm32: return {SF_FORMAT_PCM_32};
        case sample_format::float32: return {SF_FORMAT_FLOAT};
        case sample_format::like_input: break;
    }
    switch (in_sub) {
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DWVW_N:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III: return {SF_FORMAT_PCM_24};
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32: return {SF_FORMAT_PCM_32};
        case SF_FORMAT_FLOAT: return {SF_FORMAT_FLOAT};
        case SF_FORMAT_DOUBLE: return {SF_FORMAT_DOUBLE};
        default: return {SF_FORMAT_PCM_16};
    }
}

int subtype_bits(int sub) {
    switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        default: return 32;
    }
}

// ------------------------------------------------------------ levels

std::string dbfs_text(double peak) {  // peak as a fraction of full scale
    if (!(peak > 0)) return "-inf dBFS";
    const double db = 20.0 * std::log10(peak);
    char buf[32];
    std::snprintf(buf, sizeof buf, db >= 0.005 ? "+%.2f dBFS" : "%.2f dBFS", db);
    return buf;
}

std::string lufs_text(double l) {
    if (!std::isfinite(l)) return "-inf LUFS";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f LUFS", l);
    return buf;
}

double abs_peak(const int32_t *s, size_t n, double peak) {
    int64_t p = 0;
    for (size_t i = 0; i < n; ++i) p = std::max<int64_t>(p, std::llabs(static_cast<int64_t>(s[i])));
    return std::max(peak, static_cast<double>(p) / 2147483648.0);
}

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

// ------------------------------------------------------------ pipeline

constexpr int64_t kUnknown = -1;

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
    resampler(double from, double to, int channels) : channels_(channels), ratio_(to / from) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        s_ = soxr_create(from, to, static_cast<unsigned>(channels), &err, &io, &q, nullptr);
        if (err) {
            error_ = err;
            s_ = nullptr;
        }
    }
    ~resampler() {
        if (s_) soxr_delete(s_);
    }
    resampler(const resampler &) = delete;
    resampler &operator=(const resampler &) = delete;
    const std::string &error() const { return error_; }

    bool push(const int32_t *in, int64_t frames, length_fitter &next) {
        size_t left = static_cast<size_t>(frames);
        while (left > 0) {
            size_t idone = 0, odone = 0;
            prepare(left);
            soxr_error_t err = soxr_process(s_, in, left, &idone, out_.data(), out_frames_, &odone);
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
            soxr_error_t err = soxr_process(s_, nullptr, 0, nullptr, out_.data(), out_frames_, &odone);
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
    bool set_error(soxr_error_t err) {
        error_ = err;
        return false;
    }
    soxr_t s_ = nullptr;
    int channels_;
    double ratio_;
    size_t out_frames_ = 0;
    std::vector<int32_t> out_;
    std::string error_;
};

// Writes stereo words to the output file in its sample format, gathered
// into large writes whatever the size of the effect's calls. Without a gain
// the words pass exactly; with one, each becomes word / 2^31 x gain in
// floating point, rounded to the output's width and clamped at full scale.
class stereo_writer {
public:
    stereo_writer(SNDFILE *f, int subtype, uint64_t byte_limit)
        : f_(f), subtype_(subtype), byte_limit_(byte_limit) {}
    void set_gain(double gain) {
        gain_ = gain;
        exact_ = false;
    }
    bool push(const int32_t *s, int64_t frames) {
        const size_t n = static_cast<size_t>(frames) * 2;
        if (exact_) {
            peak_ = abs_peak(s, n, peak_);
            pending_.insert(pending_.end(), s, s + n);
        } else {
            const bool floating = subtype_ == SF_FORMAT_FLOAT || subtype_ == SF_FORMAT_DOUBLE;
            for (size_t i = 0; i < n; ++i) {
                const double x = ulo_front::sample_from_word(s[i]) * gain_;
                peak_ = std::max(peak_, std::fabs(x));
                bool clamped = false;
                if (floating) {
                    conv_.push_back(x);
                    clamped = std::fabs(x) > 1.0;
                } else {
                    pending_.push_back(ulo_front::word_at_width(x, subtype_bits(subtype_), clamped));
                }
                clipped_ += clamped ? 1 : 0;
            }
        }
        frames_ += frames;
        uint64_t bytes = 0;
        if (byte_limit_ > 0 && (__builtin_mul_overflow(static_cast<uint64_t>(frames_),
                                                       2 * static_cast<uint64_t>(sample_bytes(subtype_)), &bytes) ||
                                bytes > byte_limit_)) {
            too_big_ = true;
            return false;
        }
        return static_cast<int64_t>(pending_.size() + conv_.size()) < 2 * kReadFrames || flush();
    }
    bool flush() {
        sf_count_t done = 0, frames = 0;
        if (!conv_.empty()) {
            frames = static_cast<sf_count_t>(conv_.size() / 2);
            done = sf_writef_double(f_, conv_.data(), frames);
            conv_.clear();
        } else if (!pending_.empty()) {
            frames = static_cast<sf_count_t>(pending_.size() / 2);
            if (subtype_ == SF_FORMAT_FLOAT || subtype_ == SF_FORMAT_DOUBLE) {
                // Exact: every 32-bit word divided by 2^31.
                conv_.resize(pending_.size());
                for (size_t i = 0; i < conv_.size(); ++i) conv_[i] = ulo_front::sample_from_word(pending_[i]);
                done = sf_writef_double(f_, conv_.data(), frames);
                conv_.clear();
            } else {
                // libsndfile keeps the top bits of each word for narrower formats.
                done = sf_writef_int(f_, pending_.data(), frames);
            }
            pending_.clear();
        }
        return done == frames;
    }
    double peak() const { return peak_; }
    int64_t clipped() const { return clipped_; }
    bool too_big() const { return too_big_; }

private:
    SNDFILE *f_;
    int subtype_;
    uint64_t byte_limit_;
    bool exact_ = true;
    double gain_ = 1.0;
    double peak_ = 0;
    int64_t frames_ = 0;
    int64_t clipped_ = 0;
    bool too_big_ = false;
    std::vector<int32_t> pending_;
    std::vector<double> conv_;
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

struct sndfile_closer {
    void operator()(SNDFILE *f) const {
        if (f) sf_close(f);
    }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// Standard error sent to /dev/null while it lives: libmpg123, inside
// libsndfile, writes its notes there, and the tool reports in one line.
class quiet_stderr {
public:
    quiet_stderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~quiet_stderr() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

private:
    int saved_ = -1;
};

// A FLAC file seen through libsndfile's virtual I/O with the total length
// in STREAMINFO read as 0 (unknown): libsndfile then decodes every frame
// the file holds instead of stopping at the stated total, and the tool
// compares the two. STREAMINFO is the first metadata block; the total is
// the low 4 bits of byte 21 and bytes 22 to 25.
class flac_view {
public:
    explicit flac_view(int fd) : fd_(fd) {
        struct stat st{};
        if (fstat(fd, &st) == 0) size_ = st.st_size;
    }
    SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void *u) -> sf_count_t { return static_cast<flac_view *>(u)->size_; };
        v.seek = [](sf_count_t offset, int whence, void *u) -> sf_count_t {
            auto *self = static_cast<flac_view *>(u);
            const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos_ : self->size_;
            if (offset > 0 && base > INT64_MAX - offset) return -1;
            const sf_count_t to = base + offset;
            if (to < 0) return -1;
            self->pos_ = to;
            return to;
        };
        v.read = [](void *ptr, sf_count_t count, void *u) -> sf_count_t {
            auto *self = static_cast<flac_view *>(u);
            auto *out = static_cast<unsigned char *>(ptr);
            sf_count_t got = 0;
            while (got < count) {
                const ssize_t r = pread(self->fd_, out + got, static_cast<size_t>(count - got), self->pos_ + got);
                if (r <= 0) break;
                got += r;
            }
            for (sf_count_t i = 0; i < got; ++i) {
                const sf_count_t at = self->pos_ + i;
                if (at == 21) out[i] &= 0xf0;
                else if (at >= 22 && at <= 25) out[i] = 0;
            }
            self->pos_ += got;
            return got;
        };
        v.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
        v.tell = [](void *u) -> sf_count_t { return static_cast<flac_view *>(u)->pos_; };
        return v;
    }

private:
    int fd_;
    sf_count_t size_ = 0;
    sf_count_t pos_ = 0;
};

// A WAV file written to a pipe: libsndfile writes the header at open and
// the audio after it, and at the end seeks back to put the lengths in. A
// pipe cannot seek, so the header goes out with the lengths streaming
// writers use (0xffffffff: to the end of the stream), the audio follows as
// it comes, and the rewrite at the end is dropped.
class wav_pipe {
public:
    explicit wav_pipe(int fd) : fd_(fd) {}
    SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void *u) -> sf_count_t {
            auto *self = static_cast<wav_pipe *>(u);
            return std::max<sf_count_t>(self->end_, static_cast<sf_count_t>(self->head_.size()));
        };
        v.seek = [](sf_count_t offset, int whence, void *u) -> sf_count_t {
            auto *self = static_cast<wav_pipe *>(u);
            const sf_count_t len = std::max<sf_count_t>(self->end_, static_cast<sf_count_t>(self->head_.size()));
            const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos_ : len;
            if (offset > 0 && base > INT64_MAX - offset) return -1;
            if (base + offset < 0) return -1;
            self->pos_ = base + offset;
            return self->pos_;
        };
        v.read = [](void *, sf_count_t, void *) -> sf_count_t { return 0; };
        v.write = [](const void *ptr, sf_count_t count, void *u) -> sf_count_t {
            return static_cast<wav_pipe *>(u)->write(static_cast<const char *>(ptr), count);
        };
        v.tell = [](void *u) -> sf_count_t { return static_cast<wav_pipe *>(u)->pos_; };
        return v;
    }
    // After sf_open_virtual: the header is complete; send it.
    bool send_header() {
        if (head_.size() >= 12 && head_.compare(0, 4, "RIFF") == 0) {
            put32(4, 0xffffffffu);
            for (size_t pos = 12; pos + 8 <= head_.size();) {
                const uint32_t size = get32(pos + 4);
                if (head_.compare(pos, 4, "data") == 0) {
                    put32(pos + 4, 0xffffffffu);
                    break;
                }
                pos += 8 + size + (size & 1);
            }
        }
        sent_head_ = true;
        end_ = static_cast<sf_count_t>(head_.size());
        return send(head_.data(), head_.size());
    }

private:
    uint32_t get32(size_t at) const {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head_[at + static_cast<size_t>(i)]);
        return v;
    }
    void put32(size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) head_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    bool send(const char *p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR && !g_stop) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    sf_count_t write(const char *p, sf_count_t count) {
        if (!sent_head_) {
            const size_t at = static_cast<size_t>(pos_);
            if (head_.size() < at + static_cast<size_t>(count)) head_.resize(at + static_cast<size_t>(count), '\0');
            std::memcpy(head_.data() + at, p, static_cast<size_t>(count));
            pos_ += count;
            return count;
        }
        // Bytes before the end already went out: the header rewrite.
        sf_count_t skip = std::clamp<sf_count_t>(end_ - pos_, 0, count);
        if (pos_ > end_) return 0;  // a gap cannot be streamed
        if (count > skip && !send(p + skip, static_cast<size_t>(count - skip))) return 0;
        pos_ += count;
        end_ = std::max(end_, pos_);
        return count;
    }
    int fd_;
    std::string head_;
    bool sent_head_ = false;
    sf_count_t pos_ = 0;
    sf_count_t end_ = 0;
};

// The temporary output beside OUT; removed unless committed.
class temp_output {
public:
    ~temp_output() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Creates "<dir>/.<name>.XXXXXX", the name cut short where a long OUT
    // name would make it longer than a file name may be; returns the open
    // descriptor or -1.
    int create(const std::string &out) {
        const size_t slash = out.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
        if (base.size() > kMaxBase) base.resize(kMaxBase);
        std::string templ = dir + "." + base + ".XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd >= 0) path_ = buf.data();
        return fd;
    }
    // Gives the file the permissions of the OUT it replaces, or those a new
    // file gets, and renames it to out.
    bool commit(const std::string &out) {
        struct stat st{};
        if (stat(out.c_str(), &st) == 0) {
            chmod(path_.c_str(), st.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            chmod(path_.c_str(), 0666 & ~mask);
        }
        if (rename(path_.c_str(), out.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    // 255 bytes a name: "." + base + ".XXXXXX" stays within it.
    static constexpr size_t kMaxBase = 200;
    std::string path_;
};

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// OUT as the file it names: a symbolic link is followed to its target (also
// a dangling one, whose target is then created), so the link stays a link.
std::string link_target(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return p;
        const std::string to(buf.data(), static_cast<size_t>(n));
        p = to[0] == '/' ? to : (p.find('/') == std::string::npos ? to : folder_of(p) + "/" + to);
    }
    return p;
}

// The signals that end a run: each only asks the loop to stop, so the
// temporary file is always removed. No restart: a blocked read of a pipe
// returns at once. SIGXFSZ (the file size limit) is ignored, so the write
// fails and is reported like a full disk.
void catch_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

// frames x num / den (all positive), rounded to nearest, without overflow
// for any frame count a file can state: the quotient and the remainder are
// scaled apart, and a result beyond int64_t saturates.
int64_t scaled_length(int64_t frames, int64_t num, int64_t den) {
    const int64_t q = frames / den, r = frames % den;
    int64_t whole = 0;
    if (__builtin_mul_overflow(q, num, &whole)) return INT64_MAX;
    const int64_t part = (r * num + den / 2) / den;  // r < den <= 768000, num <= 768000
    return whole > INT64_MAX - part ? INT64_MAX : whole + part;
}

// The first bytes of a pipe, left in it for the reader that comes next
// (tee(2) copies without consuming). Empty if fd is no pipe or ends at once.
std::string peek_pipe(int fd, size_t n) {
    int p[2];
    if (pipe(p) != 0) return "";
    std::string seen;
    for (int tries = 0; tries < 5000; ++tries) {
        const ssize_t t = tee(fd, p[1], n, 0);
        if (t <= 0) break;
        std::string b(static_cast<size_t>(t), '\0');
        size_t got = 0;
        while (got < b.size()) {
            const ssize_t r = read(p[0], b.data() + got, b.size() - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        seen = b.substr(0, got);
        if (seen.size() >= n) break;
        usleep(1000);  // the writer has not written n bytes yet
    }
    close(p[0]);
    close(p[1]);
    return seen;
}

// A pipe copied into an unlinked temporary file, for types that
// libsndfile reads only from a file it can seek in (FLAC, Ogg, MPEG).
// Returns the file's descriptor or -1.
int spool_pipe(int from) {
    std::FILE *tmp = std::tmpfile();
    if (!tmp) return -1;
    const int fd = dup(fileno(tmp));
    std::fclose(tmp);
    if (fd < 0) return -1;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t r = read(from, buf.data(), buf.size());
        if (r < 0 && errno == EINTR && !g_stop) continue;
        if (r < 0 || g_stop) {
            close(fd);
            return -1;
        }
        if (r == 0) break;
        for (ssize_t done = 0; done < r;) {
            const ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(r - done));
            if (w <= 0) {
                close(fd);
                return -1;
            }
            done += w;
        }
    }
    return fd;
}

// Types libsndfile reads from a pipe as it comes: WAV (RIFF, RIFX, RF64),
// W64, AIFF, CAF, AU.
bool streams_from_pipe(const std::string &magic) {
    for (const char *m : {"RIFF", "RIFX", "RF64", "riff", "FORM", "caff", ".snd"})
        if (magic.compare(0, 4, m) == 0) return true;
    return false;
}

}  // namespace

int run_render(const options &opt) {
    const auto started = std::chrono::steady_clock::now();
    const bool chatty = !opt.quiet;
    const bool in_stdin = opt.in == "-";
    const bool out_stdout = opt.out == "-";
    const std::string in_q = in_stdin ? "standard input" : quoted(opt.in);

    // Input. A pipe (standard input, /dev/stdin, a named pipe) is read as
    // it comes where libsndfile can read the type from a pipe, else first
    // copied into a temporary file.
    catch_signals();
    struct stat in_st{};
    if (in_stdin ? fstat(STDIN_FILENO, &in_st) != 0 : stat(opt.in.c_str(), &in_st) != 0)
        return fail(1, "cannot open " + in_q + ": " + std::strerror(errno));
    if (S_ISDIR(in_st.st_mode)) return fail(1, "cannot open " + in_q + ": it is a folder");
    int spooled = -1, pipe_fd = -1;
    if (S_ISFIFO(in_st.st_mode)) {
        pipe_fd = in_stdin ? STDIN_FILENO : open(opt.in.c_str(), O_RDONLY | O_CLOEXEC);
        if (pipe_fd < 0) return fail(1, "cannot open " + in_q + ": " + std::strerror(errno));
        const std::string magic = peek_pipe(pipe_fd, 4);
        if (magic.empty()) return fail(1, "cannot use " + in_q + ": it holds no audio");
        if (!streams_from_pipe(magic)) {
            spooled = spool_pipe(pipe_fd);
            if (g_stop) return fail(1, "interrupted; nothing written");
            if (spooled < 0) return fail(1, "cannot copy " + in_q + " to a temporary file: " + std::strerror(errno));
            fstat(spooled, &in_st);
        }
    }
    struct fd_closer {
        int fd;
        ~fd_closer() {
            if (fd >= 0) close(fd);
        }
    } spool_closer{spooled}, pipe_closer{in_stdin ? -1 : pipe_fd};
    const bool in_regular = S_ISREG(in_st.st_mode);
    if (in_regular && in_st.st_size == 0) return fail(1, "cannot use " + in_q + ": it holds no audio");
    // libsndfile reads on where a file is cut short or its frame size is
    // impossible, and says little about the rates it cannot store; the
    // header's own facts give the reason. Standard input that is a pipe
    // can only be read once, by libsndfile.
    const std::string in_path = spooled >= 0 ? "/proc/self/fd/" + std::to_string(spooled)
                                : in_stdin   ? "/dev/stdin"
                                             : opt.in;
    const header_facts hdr = in_regular ? examine_header(in_path) : header_facts{};
    SF_INFO in_info{};
    sndfile_ptr in;
    int in_fd = -1;
    std::unique_ptr<flac_view> flac;
    SF_VIRTUAL_IO flac_io{};
    {
        quiet_stderr quiet;
        if (in_regular && hdr.flac_total && !hdr.cut_short) {
            in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (in_fd >= 0) {
                flac = std::make_unique<flac_view>(in_fd);
                flac_io = flac->io();
                in.reset(sf_open_virtual(&flac_io, SFM_READ, &in_info, flac.get()));
            }
        } else if (pipe_fd >= 0 && spooled < 0) {
            in.reset(sf_open_fd(pipe_fd, SFM_READ, &in_info, SF_FALSE));
        } else {
            in.reset(sf_open(in_path.c_str(), SFM_READ, &in_info));
        }
    }
    fd_closer in_fd_closer{in_fd};
    if (g_stop) return fail(1, "interrupted; nothing written");
    if (!in) {
        if (hdr.cut_short) return refuse_cut_short(in_q);
        if (!hdr.unpadded.empty()) return fail(1, "cannot read " + in_q + ": " + hdr.unpadded);
        if (hdr.rate && !rate_accepted(*hdr.rate)) return refuse_rate(in_q, *hdr.rate);
        if (hdr.wav_tag == 0x50 || hdr.wav_tag == 0x55)
            return fail(1, "cannot read " + in_q + ": its header says MPEG audio and its data is not MPEG audio");
        return fail(1, "cannot read " + in_q + ": " + sf_strerror(nullptr));
    }
    if (hdr.cut_short) return refuse_cut_short(in_q);
    if (!hdr.unpadded.empty()) return fail(1, "cannot read " + in_q + ": " + hdr.unpadded);
    if (!hdr.inconsistency.empty())
        return fail(1, "cannot read " + in_q + ": its header is inconsistent (" + hdr.inconsistency + ")");
    if (in_info.channels <= 0) return fail(1, "cannot use " + in_q + ": it holds no audio");
    const int channels = in_info.channels;
    const int in_major = in_info.format & SF_FORMAT_TYPEMASK;
    const int in_sub = in_info.format & SF_FORMAT_SUBMASK;

    // The length the file states, where it is one: not a FLAC total of 0
    // (unknown), not the length of a stream that was left at a placeholder
    // (libsndfile then reports 0xffffffff bytes' worth of frames), not an
    // MPEG estimate. Unknown lengths are read to the end.
    int64_t stated = in_info.frames;
    if (flac) stated = static_cast<int64_t>(*hdr.flac_total);
    bool known = stated > 0 && stated != SF_COUNT_MAX && !is_mpeg(in_sub);
    if (known && !in_regular) {
        uint64_t bytes = 0;
        const uint64_t per_frame = static_cast<uint64_t>(channels) * static_cast<uint64_t>(sample_bytes(in_sub));
        if (__builtin_mul_overflow(static_cast<uint64_t>(stated), per_frame, &bytes) || bytes >= 0x7f000000u)
            known = false;
    }
    if (stated == 0 && !flac) return fail(1, "cannot use " + in_q + ": it holds no audio");
    const int64_t n_in = known ? stated : kUnknown;

    // Output name and type.
    const std::string out_path = out_stdout ? "" : link_target(opt.out);
    const std::string out_q = out_stdout ? "standard output" : quoted(opt.out);
    const container *out_type = nullptr;
    int out_format = 0;
    length_plan plan;
    bool out_pipe = false;
    if (!opt.out.empty()) {
        struct stat out_st{};
        const bool out_exists = out_stdout ? fstat(STDOUT_FILENO, &out_st) == 0 : stat(out_path.c_str(), &out_st) == 0;
        if (out_exists) {
            if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino && S_ISREG(out_st.st_mode))
                return fail(2, "OUT " + out_q + " is the same file as IN (see --help)");
            if (S_ISDIR(out_st.st_mode)) return fail(1, "cannot write " + out_q + ": it is a folder");
        }
        if (out_stdout) {
            if (isatty(STDOUT_FILENO))
                return fail(2, "standard output is a terminal; redirect it to a file or a pipe, or give OUT (see --help)");
            out_pipe = !(out_exists && S_ISREG(out_st.st_mode));
        }
        out_type = !opt.type.empty() ? container_for_name(opt.type)
                   : out_stdout      ? container_for_name("wav")
                                     : container_for_path(opt.out);
        if (!out_type)
            return fail(2, "cannot tell the file type of " + out_q + " from its name; use " + extension_list() +
                               " or --type (see --help)");
        if (out_pipe && out_type->major != SF_FORMAT_WAV && out_type->major != SF_FORMAT_AU &&
            out_type->major != SF_FORMAT_FLAC)
            return fail(2, std::string("cannot stream ") + out_type->name +
                               " to standard output; use --type wav, au or flac (see --help)");
        for (int sub : output_subtypes(opt.format, in_sub)) {
            SF_INFO probe{};
            probe.samplerate = in_info.samplerate;
            probe.channels = 2;
            probe.format = out_type->major | sub;
            if (sf_format_check(&probe)) {
                out_format = probe.format;
                break;
            }
        }
        if (!out_format) {
            const int want = output_subtypes(opt.format, in_sub).front();
            return fail(2, std::string(out_type->name) + " files cannot hold " + subtype_name(want) +
                               " samples; choose another --format or file type (see --help)");
        }
        // The type must hold the result: a large or unknown WAV goes into
        // RF64, other types refuse what they cannot hold. A stream has no
        // lengths to overflow.
        if (!out_pipe) {
            // An MPEG estimate with room to spare is good enough to choose a type.
            const bool estimate = is_mpeg(in_sub) && stated > 0 && stated < INT64_MAX / 2;
            plan = plan_length(out_format, known ? n_in : estimate ? stated + stated / 8 + 100000 : kUnknown);
            if (!plan.error.empty()) return fail(2, plan.error);
            out_format = plan.format;
        }
    }

    // Channel layout and the order that brings the file's channels into it.
    std::vector<int> file_map(static_cast<size_t>(channels), 0);
    const bool has_map =
        sf_command(in.get(), SFC_GET_CHANNEL_MAP_INFO, file_map.data(),
                   static_cast<int>(file_map.size() * sizeof(int))) == SF_TRUE;
    std::optional<std::vector<int>> positions;
    std::string layout_from;  // where the layout came from, for messages
    if (!opt.layout.empty()) {
        positions = positions_for_name(opt.layout);
        if (static_cast<int>(positions->size()) != channels)
            return fail(2, "--layout " + opt.layout + " has " + std::to_string(positions->size()) + " channels but " +
                               in_q + " has " + std::to_string(channels) + " (see --help)");
    } else if (has_map) {
        positions = file_map;
    } else if (in_major == SF_FORMAT_OGG) {
        // Vorbis and Opus keep their channels in Vorbis order.
        positions = vorbis_positions(channels);
    } else {
        positions = positions_for_count(channels);
    }
    if (!positions)
        return fail(1, "cannot render " + in_q + ": " + std::to_string(channels) +
                           (channels == 1 ? " channel" : " channels") + " and no channel map; the effect takes " +
                           accepted_list() + " (give --layout for 4 to 8 channels)");
    const mapped_layout mapped = map_channels(*positions);
    if (!mapped.error.empty())
        return fail(1, "cannot render " + in_q + ": " + mapped.error + "; the effect takes " + accepted_list() +
                           " (or give --layout)");
    const uint32_t mask = mapped.mask;
    const std::vector<int> &order = mapped.order;
    const int fx_channels = channel_count(mask);
    if (ulo_vs_query_channel_support(mask) != 0)
        return fail(1, "cannot render " + in_q + ": its channels " + channel_list(mask) +
                           " are not a layout the effect takes; it takes " + accepted_list() + " (or give --layout)");
    bool reorder = static_cast<int>(order.size()) != channels;
    for (size_t k = 0; k < order.size(); ++k) reorder = reorder || order[k] != static_cast<int>(k);
    const std::string layout_words = channels == 1 ? "mono" : name_for_mask(mask);

    // Sample rate.
    const int32_t in_rate = in_info.samplerate;
    if (!rate_accepted(in_rate)) return refuse_rate(in_q, in_rate);
    const bool resample = in_rate != 44100 && in_rate != 48000;
    if (resample && opt.no_resample)
        return fail(1, "cannot render " + in_q + ": its rate is " + std::to_string(in_rate) +
                           " Hz and the effect takes 44100 or 48000 Hz (without --no-resample it is resampled)");
    const int32_t fx_rate = resample ? kEffectRate : in_rate;

    // Settings.
    built_config cfg = build_config(opt, mask, fx_rate);
    if (const std::string e = check_pass_through(cfg.info, record_words{"", layout_words}); !e.empty())
        return fail(1, "cannot render " + in_q + ": " + e);
    if (opt.print_config) {
        std::fputs(describe_config(cfg.info, opt.mode, cfg.preset_name).c_str(), stdout);
        std::fflush(stdout);
    }

    // The tool's own check of the record says what is wrong in the user's
    // words; the effect's line follows as a detail.
    record_words words;
    words.strategy = opt.strategy ? "--strategy " + strategy_name(*opt.strategy) : "the " + cfg.preset_name + " preset";
    words.layout = layout_words;
    const std::string plain = check_record(cfg.info, opt.mode, words);
    if (!plain.empty()) {
        // The effect's own line, as a detail: it is given the record anyway.
        int32_t mem_size = 0, temp_size = 0;
        ulo_vs_get_memsize(&mem_size, &temp_size);
        std::vector<uint64_t> block_mem((static_cast<size_t>(mem_size) + 7) / 8);
        int32_t rc = 0;
        std::string said = capture_stdout([&] { rc = ulo_vs_init(block_mem.data(), &cfg.info); });
        if (rc == 0 && opt.mode != 0) said = capture_stdout([&] { rc = ulo_vs_set_mode(block_mem.data(), opt.mode); });
        return fail(1, "cannot render " + in_q + ": " + plain +
                           (rc != 0 ? " (the effect says: " + effect_message(said) + ")" : ""));
    }
    ulo_front::block_runner effect(ulo_front::off_signal::silence);
    std::string refused;
    const std::string said = capture_stdout([&] { refused = effect.start({cfg.info, opt.mode}); });
    if (!refused.empty()) return fail(1, "the effect refused the settings: " + effect_message(said));
    if (opt.out.empty()) return 0;

    if (resample && chatty)
        std::fprintf(stderr, "%s: resampling %d Hz to %d Hz for the effect and back\n", kProgram, in_rate,
                     kEffectRate);

    // Output file, first under a temporary name (a pipe or a file on
    // standard output is written as it is). A signal only asks the loop
    // below to stop, so the temporary file is always removed.
    temp_output temp;
    SF_INFO out_info{};
    out_info.samplerate = in_rate;
    out_info.channels = 2;
    out_info.format = out_format;
    sndfile_ptr out;
    std::unique_ptr<wav_pipe> pipe;
    SF_VIRTUAL_IO pipe_io{};
    if (out_stdout && out_pipe && out_type->major == SF_FORMAT_WAV) {
        pipe = std::make_unique<wav_pipe>(STDOUT_FILENO);
        pipe_io = pipe->io();
        out.reset(sf_open_virtual(&pipe_io, SFM_WRITE, &out_info, pipe.get()));
        if (out && !pipe->send_header()) return fail(1, "cannot write " + out_q + ": " + std::strerror(errno));
    } else if (out_stdout) {
        out.reset(sf_open_fd(STDOUT_FILENO, SFM_WRITE, &out_info, SF_FALSE));
    } else {
        const int fd = temp.create(out_path);
        if (fd < 0) return fail(1, "cannot write in " + quoted(folder_of(out_path)) + ": " + std::strerror(errno));
        out.reset(sf_open_fd(fd, SFM_WRITE, &out_info, SF_TRUE));
        if (!out) close(fd);
    }
    if (!out) return fail(1, "cannot write " + out_q + ": " + sf_strerror(nullptr));
    if (plan.downgrade) sf_command(out.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);

    // Pipeline: read -> reorder -> [resample to 48000] -> effect ->
    // [resample back] -> [measure] -> write, or with --match-loudness
    // spool, then the gain that matches the loudness, then write.
    const bool measure = chatty || opt.match_loudness;
    loudness_meter meter_in(mask, fx_channels, static_cast<unsigned>(in_rate), false);
    loudness_meter meter_out(ULO_VS_CH_FL | ULO_VS_CH_FR, 2, static_cast<unsigned>(in_rate), opt.match_loudness);
    if (measure && (!meter_in.ok() || !meter_out.ok())) return fail(1, "cannot measure the loudness: out of memory");
    stereo_writer writer(out.get(), out_format & SF_FORMAT_SUBMASK, plan.byte_limit);
    if (opt.gain_db) writer.set_gain(std::pow(10.0, *opt.gain_db / 20.0));
    std::FILE *spool = opt.match_loudness ? std::tmpfile() : nullptr;
    if (opt.match_loudness && !spool) return fail(1, "cannot make a temporary file: " + std::string(std::strerror(errno)));
    struct file_closer {
        std::FILE *f;
        ~file_closer() {
            if (f) std::fclose(f);
        }
    } level_spool_closer{spool};
    sink write_sink = [&](const int32_t *s, int64_t n) {
        if (measure) meter_out.add(s, n);
        if (spool) return std::fwrite(s, sizeof(int32_t) * 2, static_cast<size_t>(n), spool) == static_cast<size_t>(n);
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
        return fail(1, out_stdout ? "interrupted; the output stream is incomplete" : "interrupted; nothing written");
    };
    while (ok) {
        if (g_stop) return interrupted();
        sf_count_t got;
        if (float_in) {
            {
                std::optional<quiet_stderr> quiet;
                if (mpeg) quiet.emplace();
                got = sf_readf_double(in.get(), floats.data(), kReadFrames);
            }
            for (sf_count_t i = 0; i < got * channels; ++i) {
                const double x = floats[static_cast<size_t>(i)];
                bool clamped = false;
                words_in[static_cast<size_t>(i)] = ulo_front::word_from_float(x, clamped);
                if (clamped && std::fabs(x) > 1.0) ++clamped_in;  // not the one step below 1.0
                if (std::isfinite(x)) peak_in = std::max(peak_in, std::fabs(x));
            }
        } else {
            got = sf_readf_int(in.get(), words_in.data(), kReadFrames);
        }
        if (got <= 0) break;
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
    if (ok && sf_error(in.get()) != SF_ERR_NO_ERROR) {
        bar.clear();
        return fail(1, "cannot read " + in_q + ": " + sf_strerror(in.get()));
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
        const double tp = meter_out.true_peak();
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
        if (writer.too_big())
            return fail(1, "cannot write " + out_q + ": the result is larger than " + out_type->name +
                               " files can hold (4 GiB); write .w64, .rf64 or .caf instead");
        return fail(1, "cannot write " + out_q + ": " + sf_strerror(out.get()));
    }
    if (sf_close(out.release()) != 0) return fail(1, "cannot write " + out_q + ": " + std::strerror(errno));
    if (!out_stdout && !temp.commit(out_path))
        return fail(1, "cannot write " + out_q + ": " + std::strerror(errno));

    if (chatty) {
        if (!fx.note().empty()) std::fprintf(stderr, "%s: %s\n", kProgram, fx.note().c_str());
        const double seconds = static_cast<double>(read_total) / in_rate;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%s: wrote %s (%s to stereo, preset %s, strategy %s, mode %d, %d Hz)\n",
                     kProgram, out_stdout ? "standard output" : opt.out.c_str(), layout_words.c_str(),
                     cfg.preset_name.c_str(), strategy_name(cfg.info.strategy).c_str(), opt.mode, in_rate);
        std::fprintf(stderr, "  frames           %lld\n", static_cast<long long>(read_total));
        std::fprintf(stderr, "  duration         %.3f s\n", seconds);
        std::string clamp_note;
        if (clamped_in > 0)
            clamp_note = " (" + std::to_string(clamped_in) + (clamped_in == 1 ? " sample" : " samples") +
                         " above full scale, clamped)";
        std::fprintf(stderr, "  peak in          %s%s\n", dbfs_text(peak_in).c_str(), clamp_note.c_str());
        std::fprintf(stderr, "  peak out         %s\n", dbfs_text(writer.peak()).c_str());
        const double loud_out = loud_fx + gain_db;
        std::string change = "n/a";
        if (std::isfinite(loud_in) && std::isfinite(loud_out)) {
            char buf[32];
            const double lu = loud_out - loud_in;
            std::snprintf(buf, sizeof buf, "%+.1f LU", std::fabs(lu) < 0.05 ? 0.0 : lu);  // no "-0.0"
            change = buf;
        }
        std::fprintf(stderr, "  loudness         %s in, %s out (%s)\n", lufs_text(loud_in).c_str(),
                     lufs_text(loud_out).c_str(), change.c_str());
        if (opt.gain_db || opt.match_loudness) {
            std::string clip_note;
            if (writer.clipped() > 0)
                clip_note = "; " + std::to_string(writer.clipped()) + " samples clipped at full scale";
            std::fprintf(stderr, "  gain             %+.2f dB (%s%s)\n", gain_db, gain_why.c_str(), clip_note.c_str());
        }
        std::fprintf(stderr, "  at 24-bit limit  %lld samples\n", static_cast<long long>(fx.at_limit()));
        std::fprintf(stderr, "  real-time factor %.1fx\n", elapsed > 0 ? seconds / elapsed : 0.0);
    }
    return 0;
}

}  // namespace render
