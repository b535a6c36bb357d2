#include "render.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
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
#include <string>
#include <vector>

#include "header_check.h"
#include "layouts.h"
#include "ulo_vs.h"

namespace render {

namespace {

constexpr int32_t k_effect_rate = 48000;  // rate that other input rates are resampled to
constexpr long k_read_frames = 4096;      // frames read from IN at a time
constexpr int64_t k_fade_frames = 4096;   // length of the effect's fade ramp
// Output words at the effect's 24-bit limits: sat24 result shifted left by 8.
constexpr int32_t k_limit_pos = 0x7fffff00;
constexpr int32_t k_limit_neg = INT32_MIN;
// Input rates the tool takes: at most 6 times fewer or 16 times more
// frames than the effect's rate, which the resampler handles well.
constexpr int64_t k_min_rate = 8000;
constexpr int64_t k_max_rate = 768000;

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

int fail(int code, const std::string &msg) {
    std::fprintf(stderr, "%s: %s\n", k_program, msg.c_str());
    return code;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Header fields as stored can exceed what SF_INFO holds, hence int64_t.
bool rate_accepted(int64_t rate) { return rate >= k_min_rate && rate <= k_max_rate; }
int refuse_rate(const std::string &in, int64_t rate) {
    return fail(1, "cannot render " + quoted(in) + ": its rate is " + std::to_string(rate) + " Hz and the tool takes " +
                       std::to_string(k_min_rate) + " to " + std::to_string(k_max_rate) + " Hz");
}
int refuse_cut_short(const std::string &in) {
    return fail(1, "cannot read " + quoted(in) + ": the file is shorter than its header says; it may be truncated");
}

// libsndfile's MPEG decoder often only estimates the length in frames.
bool exact_length(int sub) {
    return sub != SF_FORMAT_MPEG_LAYER_I && sub != SF_FORMAT_MPEG_LAYER_II && sub != SF_FORMAT_MPEG_LAYER_III;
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

struct container {
    const char *ext;
    int major;
    const char *name;
};
constexpr container k_containers[] = {
    {".wav", SF_FORMAT_WAV, "WAV"},    {".wave", SF_FORMAT_WAV, "WAV"},
    {".rf64", SF_FORMAT_RF64, "RF64"}, {".w64", SF_FORMAT_W64, "W64"},
    {".flac", SF_FORMAT_FLAC, "FLAC"}, {".aiff", SF_FORMAT_AIFF, "AIFF"},
    {".aif", SF_FORMAT_AIFF, "AIFF"},  {".caf", SF_FORMAT_CAF, "CAF"},
    {".au", SF_FORMAT_AU, "AU"},       {".snd", SF_FORMAT_AU, "AU"},
};

const container *container_for(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    std::string ext = path.substr(dot);
    for (auto &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto &c : k_containers)
        if (ext == c.ext) return &c;
    return nullptr;
}

std::string extension_list() {
    std::string s;
    for (const auto &c : k_containers) {
        if (!s.empty()) s += ", ";
        s += c.ext;
    }
    return s;
}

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

// The output sample formats to try, most like the input first.
std::vector<int> output_subtypes(sample_format f, int in_sub) {
    switch (f) {
        case sample_format::pcm16: return {SF_FORMAT_PCM_16};
        case sample_format::pcm24: return {SF_FORMAT_PCM_24};
        case sample_format::pcm32: return {SF_FORMAT_PCM_32};
        case sample_format::float32: return {SF_FORMAT_FLOAT};
        case sample_format::like_input: break;
    }
    switch (in_sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return {in_sub, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DWVW_N:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24: return {SF_FORMAT_PCM_24};
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32: return {SF_FORMAT_PCM_32};
        case SF_FORMAT_DOUBLE: return {SF_FORMAT_DOUBLE};
        default: return {is_float_subtype(in_sub) ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16};
    }
}

// ------------------------------------------------------------ conversions

// A float sample in [-1, 1) to the effect's word: rounded to the nearest
// 24-bit step, clamped to the 24-bit range, placed in the top 24 bits.
int32_t word_from_float(double x) {
    if (!(x == x)) return 0;  // NaN
    double v = std::nearbyint(x * 8388608.0);
    v = std::clamp(v, -8388608.0, 8388607.0);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) << 8);
}

double dbfs(int64_t peak) {
    return peak > 0 ? 20.0 * std::log10(static_cast<double>(peak) / 2147483648.0) : -INFINITY;
}

std::string dbfs_text(int64_t peak) {
    if (peak <= 0) return "-inf dBFS";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f dBFS", dbfs(peak));
    return buf;
}

int64_t abs_peak(const int32_t *s, size_t n, int64_t peak) {
    for (size_t i = 0; i < n; ++i) peak = std::max<int64_t>(peak, std::llabs(static_cast<int64_t>(s[i])));
    return peak;
}

// ------------------------------------------------------------ pipeline

using sink = std::function<bool(const int32_t *, int64_t)>;  // interleaved frames

// Passes exactly `target` frames on: cuts what goes beyond, pads silence at
// the end. Resampling changes lengths by a frame or so; the output keeps the
// input's length.
class length_fitter {
public:
    length_fitter(int channels, int64_t target, sink next)
        : channels_(channels), target_(target), next_(std::move(next)) {}
    bool push(const int32_t *s, int64_t frames) {
        const int64_t take = std::min(frames, target_ - done_);
        if (take <= 0) return true;
        done_ += take;
        return next_(s, take);
    }
    bool finish() {
        std::vector<int32_t> zeros(static_cast<size_t>(channels_) * k_read_frames, 0);
        while (done_ < target_) {
            const int64_t n = std::min<int64_t>(k_read_frames, target_ - done_);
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
            prepare(k_read_frames);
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

// Feeds the effect in calls of `block` frames. With a fade-out, the call
// that reaches the start of the last 4096 frames is split there so that the
// fade ends on the last frame; once the fade has finished, the effect's
// output (back at full level in its steady state) is replaced by silence.
class effect_runner {
public:
    effect_runner(void *handle, int channels, long block, int64_t total, bool fade_out, sink next)
        : h_(handle), ch_(channels), block_(block), next_(std::move(next)) {
        if (fade_out) fade_at_ = std::max<int64_t>(0, total - k_fade_frames);
        out_.resize(static_cast<size_t>(block) * 2);
    }
    bool push(const int32_t *s, int64_t frames) {
        pending_.insert(pending_.end(), s, s + frames * ch_);
        int64_t have = static_cast<int64_t>(pending_.size()) / ch_;
        int64_t used = 0;
        while (have - used >= block_) {
            if (!run(pending_.data() + used * ch_, block_)) return false;
            used += block_;
        }
        pending_.erase(pending_.begin(), pending_.begin() + used * ch_);
        return true;
    }
    bool finish() {
        const int64_t have = static_cast<int64_t>(pending_.size()) / ch_;
        bool ok = have == 0 || run(pending_.data(), have);
        pending_.clear();
        return ok;
    }
    int64_t at_limit() const { return at_limit_; }
    bool failed() const { return failed_; }

private:
    bool run(const int32_t *in, int64_t frames) {
        while (frames > 0) {
            int64_t n = frames;
            if (fade_at_ > pos_ && fade_at_ < pos_ + n) n = fade_at_ - pos_;
            if (pos_ == fade_at_ && !fade_started_) {
                ulo_vs_ramp_down(h_);
                fade_started_ = true;
            }
            if (ulo_vs_process(h_, in, out_.data(), static_cast<int32_t>(n * ch_)) != 0) {
                failed_ = true;
                return false;
            }
            const size_t words = static_cast<size_t>(n) * 2;
            if (silent_) std::fill(out_.begin(), out_.begin() + static_cast<long>(words), 0);
            if (fade_started_ && ulo_vs_get_ramp_status(h_) == 1) silent_ = true;
            for (size_t i = 0; i < words; ++i)
                if (out_[i] == k_limit_pos || out_[i] == k_limit_neg) ++at_limit_;
            if (!next_(out_.data(), n)) return false;
            in += n * ch_;
            frames -= n;
            pos_ += n;
        }
        return true;
    }
    void *h_;
    int ch_;
    long block_;
    sink next_;
    int64_t fade_at_ = -1;
    bool fade_started_ = false;
    bool silent_ = false;
    bool failed_ = false;
    int64_t pos_ = 0;
    int64_t at_limit_ = 0;
    std::vector<int32_t> pending_;
    std::vector<int32_t> out_;
};

// Writes stereo words to the output file in its sample format, gathered
// into large writes whatever the size of the effect's calls.
class stereo_writer {
public:
    stereo_writer(SNDFILE *f, int subtype) : f_(f), subtype_(subtype) {}
    bool push(const int32_t *s, int64_t frames) {
        peak_ = abs_peak(s, static_cast<size_t>(frames) * 2, peak_);
        frames_ += frames;
        pending_.insert(pending_.end(), s, s + frames * 2);
        return static_cast<int64_t>(pending_.size()) < 2 * k_read_frames || flush();
    }
    bool flush() {
        const int64_t frames = static_cast<int64_t>(pending_.size()) / 2;
        if (frames == 0) return true;
        sf_count_t done;
        if (subtype_ == SF_FORMAT_FLOAT || subtype_ == SF_FORMAT_DOUBLE) {
            // Exact: every 32-bit word divided by 2^31.
            conv_.resize(pending_.size());
            for (size_t i = 0; i < conv_.size(); ++i) conv_[i] = static_cast<double>(pending_[i]) / 2147483648.0;
            done = sf_writef_double(f_, conv_.data(), frames);
        } else {
            // libsndfile keeps the top bits of each word for narrower formats.
            done = sf_writef_int(f_, pending_.data(), frames);
        }
        pending_.clear();
        return done == frames;
    }
    int64_t peak() const { return peak_; }
    int64_t frames() const { return frames_; }

private:
    SNDFILE *f_;
    int subtype_;
    int64_t peak_ = 0;
    int64_t frames_ = 0;
    std::vector<int32_t> pending_;
    std::vector<double> conv_;
};

// Progress bar on standard error, only when it is a terminal.
class progress {
public:
    progress(bool on, int64_t total) : on_(on && isatty(STDERR_FILENO)), total_(total) {}
    void update(int64_t done) {
        if (!on_ || total_ <= 0) return;
        const int pct = static_cast<int>(done * 100 / total_);
        if (pct == last_) return;
        last_ = pct;
        constexpr int width = 40;
        const int fill = pct * width / 100;
        std::fprintf(stderr, "\r%s: [%.*s%*s] %3d%%", k_program, fill,
                     "########################################", width - fill, "", pct);
        std::fflush(stderr);
    }
    void clear() {
        if (on_ && last_ >= 0) std::fprintf(stderr, "\r%*s\r", 60 + static_cast<int>(std::strlen(k_program)), "");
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

// The temporary output beside OUT; removed unless committed.
class temp_output {
public:
    ~temp_output() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Creates "<dir>/.<name>.XXXXXX"; returns the open descriptor or -1.
    int create(const std::string &out) {
        const size_t slash = out.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
        std::string templ = dir + "." + base + ".XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd >= 0) path_ = buf.data();
        return fd;
    }
    // Gives the file the permissions a new file gets and renames it to out.
    bool commit(const std::string &out) {
        const mode_t mask = umask(0);
        umask(mask);
        chmod(path_.c_str(), 0666 & ~mask);
        if (rename(path_.c_str(), out.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
};

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

int run_render(const options &opt) {
    const auto started = std::chrono::steady_clock::now();
    const bool chatty = !opt.quiet;

    // Input.
    struct stat in_st{};
    if (stat(opt.in.c_str(), &in_st) != 0)
        return fail(1, "cannot open " + quoted(opt.in) + ": " + std::strerror(errno));
    if (S_ISDIR(in_st.st_mode)) return fail(1, "cannot open " + quoted(opt.in) + ": it is a folder");
    if (S_ISREG(in_st.st_mode) && in_st.st_size == 0)
        return fail(1, "cannot use " + quoted(opt.in) + ": it holds no audio");
    // libsndfile reads on where a file is cut short or its frame size is
    // impossible, and says little about the rates it cannot store; the
    // header's own facts give the reason.
    const header_facts hdr = examine_header(opt.in);
    SF_INFO in_info{};
    sndfile_ptr in(sf_open(opt.in.c_str(), SFM_READ, &in_info));
    if (!in) {
        if (hdr.cut_short) return refuse_cut_short(opt.in);
        if (hdr.rate && !rate_accepted(*hdr.rate)) return refuse_rate(opt.in, *hdr.rate);
        return fail(1, "cannot read " + quoted(opt.in) + ": " + sf_strerror(nullptr));
    }
    if (hdr.cut_short) return refuse_cut_short(opt.in);
    if (!hdr.inconsistency.empty())
        return fail(1, "cannot read " + quoted(opt.in) + ": its header is inconsistent (" + hdr.inconsistency + ")");
    if (in_info.frames <= 0 || in_info.channels <= 0)
        return fail(1, "cannot use " + quoted(opt.in) + ": it holds no audio");
    const int channels = in_info.channels;
    const int in_sub = in_info.format & SF_FORMAT_SUBMASK;

    // Output name and type.
    const container *out_type = nullptr;
    std::vector<int> subtypes;
    int out_format = 0;
    if (!opt.out.empty()) {
        struct stat out_st{};
        if (stat(opt.out.c_str(), &out_st) == 0) {
            if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino)
                return fail(2, "OUT " + quoted(opt.out) + " is the same file as IN (see --help)");
            if (S_ISDIR(out_st.st_mode))
                return fail(1, "cannot write " + quoted(opt.out) + ": it is a folder");
        }
        out_type = container_for(opt.out);
        if (!out_type)
            return fail(2, "cannot tell the file type of " + quoted(opt.out) + " from its name; use " +
                               extension_list() + " (see --help)");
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
        // Plain WAV stops at 4 GiB; larger results go into RF64.
        const int64_t bytes_per_sample = (out_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2 : 4;
        if (out_type->major == SF_FORMAT_WAV && in_info.frames * 2 * bytes_per_sample > 0xff000000LL)
            out_format = SF_FORMAT_RF64 | (out_format & SF_FORMAT_SUBMASK);
    }

    // Channel layout and the order that brings the file's channels into it.
    uint32_t mask = 0;
    std::vector<int> order;
    std::vector<int> file_map(static_cast<size_t>(channels), 0);
    const bool has_map =
        sf_command(in.get(), SFC_GET_CHANNEL_MAP_INFO, file_map.data(),
                   static_cast<int>(file_map.size() * sizeof(int))) == SF_TRUE;
    if (opt.layout) {
        mask = *opt.layout;
        if (channel_count(mask) != channels)
            return fail(2, "--layout " + name_for_mask(mask) + " has " +
                               std::to_string(channel_count(mask)) + " channels but " + quoted(opt.in) +
                               " has " + std::to_string(channels) + " (see --help)");
    } else if (has_map) {
        mapped_layout m = map_channels(file_map);
        if (!m.error.empty())
            return fail(1, "cannot render " + quoted(opt.in) + ": " + m.error +
                               "; the effect takes " + accepted_list() + " (or give --layout)");
        mask = m.mask;
        order = m.order;
    } else {
        auto m = mask_for_count(channels);
        if (!m)
            return fail(1, "cannot render " + quoted(opt.in) + ": " + std::to_string(channels) +
                               (channels == 1 ? " channel" : " channels") +
                               " and no channel map; the effect takes " + accepted_list() +
                               " (give --layout for 4 to 8 channels)");
        mask = *m;
    }
    if (ulo_vs_query_channel_support(mask) != 0)
        return fail(1, "cannot render " + quoted(opt.in) + ": its channels " + channel_list(mask) +
                           " are not a layout the effect takes; it takes " + accepted_list() +
                           " (or give --layout)");
    bool reorder = false;
    for (size_t k = 0; k < order.size(); ++k) reorder = reorder || order[k] != static_cast<int>(k);

    // Sample rate.
    const int32_t in_rate = in_info.samplerate;
    if (!rate_accepted(in_rate)) return refuse_rate(opt.in, in_rate);
    const bool resample = in_rate != 44100 && in_rate != 48000;
    if (resample && opt.no_resample)
        return fail(1, "cannot render " + quoted(opt.in) + ": its rate is " + std::to_string(in_rate) +
                           " Hz and the effect takes 44100 or 48000 Hz (without --no-resample it is resampled)");
    const int32_t fx_rate = resample ? k_effect_rate : in_rate;

    // Settings.
    built_config cfg = build_config(opt, mask, fx_rate);
    const bool pass_through = !(cfg.info.strategy >= 0 && cfg.info.strategy <= 2) || cfg.info.override == 4;
    if (pass_through && mask != 0x3)
        return fail(1, "cannot render " + quoted(opt.in) + ": pass-through takes stereo input only and it is " +
                           name_for_mask(mask));
    if (opt.print_config) {
        std::fputs(describe_config(cfg.info, opt.mode, cfg.preset_name).c_str(), stdout);
        std::fflush(stdout);
    }

    int32_t mem_size = 0, temp_size = 0;
    ulo_vs_get_memsize(&mem_size, &temp_size);
    std::vector<uint64_t> block_mem((static_cast<size_t>(mem_size) + 7) / 8);
    void *h = block_mem.data();
    int32_t rc = 0;
    std::string said = capture_stdout([&] { rc = ulo_vs_init(h, &cfg.info); });
    if (rc != 0) return fail(1, "the effect refused the settings: " + effect_message(said));
    if (opt.mode != 0) {
        said = capture_stdout([&] { rc = ulo_vs_set_mode(h, opt.mode); });
        if (rc != 0) return fail(1, "the effect refused mode " + std::to_string(opt.mode) + ": " + effect_message(said));
    }
    if (opt.out.empty()) return 0;

    if (resample && chatty)
        std::fprintf(stderr, "%s: resampling %d Hz to %d Hz for the effect and back\n", k_program, in_rate,
                     k_effect_rate);

    // Output file, first under a temporary name. From here on a signal only
    // asks the loop below to stop, so the temporary file is always removed.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    temp_output temp;
    const int fd = temp.create(opt.out);
    if (fd < 0)
        return fail(1, "cannot write in " + quoted(folder_of(opt.out)) + ": " + std::strerror(errno));
    SF_INFO out_info{};
    out_info.samplerate = in_rate;
    out_info.channels = 2;
    out_info.format = out_format;
    sndfile_ptr out(sf_open_fd(fd, SFM_WRITE, &out_info, SF_TRUE));
    if (!out) {
        close(fd);
        return fail(1, "cannot write " + quoted(opt.out) + ": " + sf_strerror(nullptr));
    }

    // Pipeline: read -> reorder -> [resample to 48000] -> effect ->
    // [resample back] -> write.
    const int64_t n_in = in_info.frames;
    const int64_t n_fx = resample ? std::max<int64_t>(1, (n_in * k_effect_rate + in_rate / 2) / in_rate) : n_in;
    stereo_writer writer(out.get(), out_format & SF_FORMAT_SUBMASK);
    sink write_sink = [&](const int32_t *s, int64_t n) { return writer.push(s, n); };

    std::unique_ptr<resampler> back, fwd;
    std::unique_ptr<length_fitter> back_fit, fwd_fit;
    sink fx_out = write_sink;
    if (resample) {
        back = std::make_unique<resampler>(k_effect_rate, in_rate, 2);
        back_fit = std::make_unique<length_fitter>(2, n_in, write_sink);
        fx_out = [&](const int32_t *s, int64_t n) { return back->push(s, n, *back_fit); };
    }
    effect_runner fx(h, channels, opt.block, n_fx, opt.fade_out, fx_out);
    sink fx_in = [&](const int32_t *s, int64_t n) { return fx.push(s, n); };
    if (resample) {
        fwd = std::make_unique<resampler>(in_rate, k_effect_rate, channels);
        fwd_fit = std::make_unique<length_fitter>(channels, n_fx, fx_in);
        if (!fwd->error().empty() || !back->error().empty())
            return fail(1, "cannot resample: " + fwd->error() + back->error());
    }

    if (opt.fade_in) ulo_vs_ramp_up(h);

    const bool float_in = is_float_subtype(in_sub);
    std::vector<int32_t> words(static_cast<size_t>(k_read_frames * channels));
    std::vector<int32_t> ordered(words.size());
    std::vector<double> floats(float_in ? words.size() : 0);
    int64_t peak_in = 0, read_total = 0;
    progress bar(chatty, n_in);
    bool ok = true;
    std::string why;
    while (ok) {
        if (g_stop) {
            bar.clear();
            return fail(1, "interrupted; nothing written");
        }
        sf_count_t got;
        if (float_in) {
            got = sf_readf_double(in.get(), floats.data(), k_read_frames);
            for (sf_count_t i = 0; i < got * channels; ++i) words[static_cast<size_t>(i)] = word_from_float(floats[static_cast<size_t>(i)]);
        } else {
            got = sf_readf_int(in.get(), words.data(), k_read_frames);
        }
        if (got <= 0) break;
        const size_t n = static_cast<size_t>(got) * static_cast<size_t>(channels);
        const int32_t *frame_data = words.data();
        if (reorder) {
            for (sf_count_t f = 0; f < got; ++f)
                for (int k = 0; k < channels; ++k)
                    ordered[static_cast<size_t>(f * channels + k)] = words[static_cast<size_t>(f * channels + order[static_cast<size_t>(k)])];
            frame_data = ordered.data();
        }
        peak_in = abs_peak(frame_data, n, peak_in);
        read_total += got;
        ok = resample ? fwd->push(frame_data, got, *fwd_fit) : fx.push(frame_data, got);
        bar.update(read_total);
    }
    if (ok && sf_error(in.get()) != SF_ERR_NO_ERROR) {
        bar.clear();
        return fail(1, "cannot read " + quoted(opt.in) + ": " + sf_strerror(in.get()));
    }
    // Fewer frames than the header announced (a FLAC file cut at a frame's
    // end reads without error); caught before the padding below makes up
    // the difference with silence.
    if (ok && read_total < n_in && exact_length(in_sub)) {
        bar.clear();
        return refuse_cut_short(opt.in);
    }
    if (ok && resample) ok = fwd->finish(*fwd_fit) && fwd_fit->finish();
    if (ok) ok = fx.finish();
    if (ok && resample) ok = back->finish(*back_fit) && back_fit->finish();
    if (ok) ok = writer.flush();
    bar.clear();
    if (!ok) {
        if (fx.failed()) return fail(1, "the effect failed on a block of " + quoted(opt.in));
        if (resample && (!fwd->error().empty() || !back->error().empty()))
            return fail(1, "cannot resample: " + fwd->error() + back->error());
        return fail(1, "cannot write " + quoted(opt.out) + ": " + sf_strerror(out.get()));
    }
    if (sf_close(out.release()) != 0)
        return fail(1, "cannot write " + quoted(opt.out) + ": " + std::strerror(errno));
    if (!temp.commit(opt.out))
        return fail(1, "cannot write " + quoted(opt.out) + ": " + std::strerror(errno));

    if (chatty) {
        const double seconds = static_cast<double>(read_total) / in_rate;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%s: wrote %s (%s to stereo, preset %s, strategy %s, mode %d, %d Hz)\n",
                     k_program, opt.out.c_str(), name_for_mask(mask).c_str(), cfg.preset_name.c_str(),
                     strategy_name(cfg.info.strategy).c_str(), opt.mode, in_rate);
        std::fprintf(stderr, "  frames           %lld\n", static_cast<long long>(read_total));
        std::fprintf(stderr, "  duration         %.3f s\n", seconds);
        std::fprintf(stderr, "  peak in          %s\n", dbfs_text(peak_in).c_str());
        std::fprintf(stderr, "  peak out         %s\n", dbfs_text(writer.peak()).c_str());
        std::fprintf(stderr, "  at 24-bit limit  %lld samples\n", static_cast<long long>(fx.at_limit()));
        std::fprintf(stderr, "  real-time factor %.1fx\n", elapsed > 0 ? seconds / elapsed : 0.0);
    }
    return 0;
}

}  // namespace render
