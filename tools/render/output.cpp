#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/samples.h"
#include "ogg_pages.h"

namespace render {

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

// A WAV or FLAC file written to a stream: libsndfile (and libFLAC inside it)
// writes the header first and the audio after it, and at the end seeks back
// to put the lengths in. A stream cannot seek, so a WAV header goes out with
// the lengths streaming writers use (0xffffffff: to the end of the stream),
// a FLAC header with a total of 0 samples (unknown) as libFLAC begins it,
// the audio follows as it comes, and the rewrite at the end is dropped.
class wav_pipe {
public:
    wav_pipe(int fd, write_status &status) : fd_(fd), status_(status) {}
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
        if (write_all(fd_, p, n)) return true;
        status_.note(errno);
        return false;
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
    write_status &status_;
    std::string head_;
    bool sent_head_ = false;
    sf_count_t pos_ = 0;
    sf_count_t end_ = 0;
};

// A regular file written through libsndfile's virtual I/O, by offset from
// where it starts: every write that fails or comes back short is noted in
// the status (with errno), whatever libsndfile then makes of it, and the
// end of what was written is kept to check the file's size against.
//
// An Ogg file's pages go out through ogg_pages, which gives each the fixed
// serial: libsndfile writes them in order and never goes back, and up to
// one page is held until it is complete, so the positions and the length
// libsndfile sees count the bytes it wrote, held or not. A write anywhere
// but at the end would change a page already sent; it fails (ESPIPE, an
// Ogg stream being written in order) rather than leave a damaged page.
class file_io {
public:
    file_io(int fd, off_t base, write_status &status, bool ogg) : fd_(fd), base_(base), status_(status) {
        if (ogg)
            pages_ = std::make_unique<ogg_pages>(
                [this](const unsigned char *p, size_t n) { return put(reinterpret_cast<const char *>(p), n); });
    }
    SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void *u) -> sf_count_t { return static_cast<file_io *>(u)->length(); };
        v.seek = [](sf_count_t offset, int whence, void *u) -> sf_count_t {
            auto *self = static_cast<file_io *>(u);
            sf_count_t base = whence == SEEK_SET ? 0 : self->pos_;
            if (whence == SEEK_END) {
                base = self->length();
                if (base < 0) return -1;
            }
            if (offset > 0 && base > INT64_MAX - offset) return -1;
            if (base + offset < 0) return -1;
            self->pos_ = base + offset;
            return self->pos_;
        };
        v.read = [](void *ptr, sf_count_t count, void *u) -> sf_count_t {
            auto *self = static_cast<file_io *>(u);
            sf_count_t got = 0;
            while (got < count) {
                const ssize_t r = pread(self->fd_, static_cast<char *>(ptr) + got, static_cast<size_t>(count - got),
                                        self->base_ + self->pos_ + got);
                if (r < 0 && errno == EINTR && !g_stop) continue;
                if (r <= 0) break;
                got += r;
            }
            self->pos_ += got;
            return got;
        };
        v.write = [](const void *ptr, sf_count_t count, void *u) -> sf_count_t {
            return static_cast<file_io *>(u)->write(static_cast<const char *>(ptr), count);
        };
        v.tell = [](void *u) -> sf_count_t { return static_cast<file_io *>(u)->pos_; };
        return v;
    }
    // After libsndfile's close: puts out what is still held (an unfinished
    // Ogg page as it stands). Returns false where that failed.
    bool finish() { return !pages_ || pages_->finish(); }
    // The end of the bytes written, from the file's start.
    sf_count_t end() const { return end_; }

private:
    // The file's length from its start, with any bytes still held.
    sf_count_t length() const {
        struct stat st{};
        if (fstat(fd_, &st) != 0) return -1;
        return std::max<sf_count_t>({0, static_cast<sf_count_t>(st.st_size) - base_, end_});
    }
    // Writes n bytes at `sent_`; returns false, noting why, where the
    // system took fewer.
    bool put(const char *p, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = pwrite(fd_, p + done, n - done, base_ + sent_ + static_cast<sf_count_t>(done));
            if (r < 0 && errno == EINTR && !g_stop) continue;
            if (r <= 0) {
                status_.note(r < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<size_t>(r);
        }
        sent_ += static_cast<sf_count_t>(done);
        return done == n;
    }
    sf_count_t write(const char *p, sf_count_t count) {
        if (pages_) {
            if (pos_ != end_) {
                status_.note(ESPIPE);
                return 0;
            }
            const bool ok = pages_->write(p, static_cast<size_t>(count));
            pos_ += count;
            end_ = pos_;
            return ok ? count : 0;
        }
        sent_ = pos_;
        put(p, static_cast<size_t>(count));
        const sf_count_t done = sent_ - pos_;
        pos_ += done;
        end_ = std::max(end_, pos_);
        return done;
    }
    int fd_;
    off_t base_;
    write_status &status_;
    std::unique_ptr<ogg_pages> pages_;
    sf_count_t pos_ = 0;   // where libsndfile writes next
    sf_count_t end_ = 0;
    sf_count_t sent_ = 0;  // where the next bytes put out go
};

namespace {

// No PEAK chunk in a float WAV, RF64 or AIFF: libsndfile stamps it with the
// time of the write, and the same render must give the same bytes. In a
// WAV it leaves a PAD chunk of the same size in its place (the audio stays
// where it was); an AIFF's header is made again without it. A CAF's peak
// chunk holds no time and stays. Asked to leave out a chunk that a float
// header does not hold (an RF64 one, which it gives none), libsndfile 1.2
// adds one instead, so only a header that holds one, as
// SFC_GET_MAX_ALL_CHANNELS tells, is changed. Before the first write.
void drop_peak_chunk(SNDFILE *f, int major) {
    double peaks[2];  // the output is stereo
    if (major != SF_FORMAT_CAF && sf_command(f, SFC_GET_MAX_ALL_CHANNELS, peaks, sizeof peaks) == SF_TRUE)
        sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

// libsndfile's "System error : No space left on device." as the system says it.
std::string plain_error(std::string e) {
    const std::string system = "System error : ";
    if (e.rfind(system, 0) == 0) {
        e.erase(0, system.size());
        if (!e.empty() && e.back() == '.') e.pop_back();
    }
    return e;
}


}  // namespace

output::output() = default;
output::~output() = default;

double abs_peak(const int32_t *s, size_t n, double peak) {
    int64_t p = 0;
    for (size_t i = 0; i < n; ++i) p = std::max<int64_t>(p, std::llabs(static_cast<int64_t>(s[i])));
    return std::max(peak, static_cast<double>(p) / 2147483648.0);
}

// xorshift64*: two uniform numbers of 32 bits, their difference triangular.
double stereo_writer::tpdf() {
    auto next = [this] {
        noise_ ^= noise_ >> 12;
        noise_ ^= noise_ << 25;
        noise_ ^= noise_ >> 27;
        return static_cast<double>((noise_ * 0x2545f4914f6cdd1dULL) >> 32) / 4294967296.0;
    };
    const double a = next();
    return a - next();
}

bool stereo_writer::push(const int32_t *s, int64_t frames) {
    const size_t n = static_cast<size_t>(frames) * 2;
    const bool floating = subtype_ == SF_FORMAT_FLOAT || subtype_ == SF_FORMAT_DOUBLE;
    const int bits = subtype_bits(subtype_);
    const bool narrow = !floating && bits < 24;
    if (exact_ && !narrow) {
        peak_ = abs_peak(s, n, peak_);
        pending_.insert(pending_.end(), s, s + n);
    } else {
        if (exact_) peak_ = abs_peak(s, n, peak_);
        const double step = std::ldexp(1.0, 1 - bits);  // one step of the output, full scale 1
        for (size_t i = 0; i < n; ++i) {
            double x = ulo_front::sample_from_word(s[i]) * gain_;
            if (!exact_) peak_ = std::max(peak_, std::fabs(x));
            bool clamped = false;
            if (floating) {
                conv_.push_back(x);
                clamped = std::fabs(x) > 1.0;
            } else {
                if (narrow && dither_) x += tpdf() * step;
                pending_.push_back(ulo_front::word_at_width(x, bits, clamped));
            }
            clipped_ += clamped && !exact_ ? 1 : 0;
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
bool stereo_writer::flush() {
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
    return done == frames && sf_error(f_) == SF_ERR_NO_ERROR && !(status_ && status_->failed);
}
namespace {

// Where OUT goes: a regular file, or standard output, a device or a named
// pipe written into as it is (direct; with streaming lengths where it is
// not a regular file). Returns 0, or the exit status after reporting.
int choose_target(const input &in, output &out) {
    struct stat out_st{};
    const bool out_exists = out.to_stdout ? fstat(STDOUT_FILENO, &out_st) == 0 : stat(out.path.c_str(), &out_st) == 0;
    if (out_exists) {
        if (out_st.st_dev == in.st.st_dev && out_st.st_ino == in.st.st_ino && S_ISREG(out_st.st_mode))
            return fail(2, "OUT " + out.q + " is the same file as IN (see --help)");
        if (S_ISDIR(out_st.st_mode)) return fail(1, "cannot write " + out.q + ": it is a folder");
    }
    if (out.to_stdout) {
        if (isatty(STDOUT_FILENO))
            return fail(2, "standard output is a terminal; redirect it to a file or a pipe, or give OUT (see --help)");
        out.direct = true;
        out.stream = !(out_exists && S_ISREG(out_st.st_mode));
    } else if (out_exists && !S_ISREG(out_st.st_mode)) {
        // A device, a named pipe or a socket is written into as it is, with
        // streaming lengths, and never replaced.
        out.direct = true;
        out.stream = true;
    }
    return 0;
}

// OUT's type: --type, else OUT's extension. A stream without a type of its
// own in its name is a WAV stream. Returns 0, or the exit status.
int choose_type(const options &opt, output &out) {
    out.quality = opt.quality.value_or(5);
    out.type = !opt.type.empty() ? container_for_name(opt.type)
               : out.to_stdout   ? container_for_name("wav")
                                 : container_for_path(opt.out);
    if (!out.type && opt.type.empty() && out.direct) out.type = container_for_name("wav");
    if (!out.type)
        return fail(2, "cannot tell the file type of " + out.q + " from its name; use " + extension_list() +
                           " or --type (see --help)");
    if (out.stream && out.type->major != SF_FORMAT_WAV && out.type->major != SF_FORMAT_AU &&
        out.type->major != SF_FORMAT_FLAC)
        return fail(2, std::string("cannot stream ") + out.type->name + " to " + out.q +
                           "; use --type wav, au or flac (see --help)");
    if (opt.quality && !out.type->lossy)
        return fail(2, std::string("--quality is for the lossy outputs (.ogg, .opus, .mp3); ") + out.type->name +
                           " is lossless (see --help)");
    return 0;
}

// Lossy types take their codec's samples; the rate must suit the codec.
int choose_lossy_format(const options &opt, const input &in, output &out) {
    if (opt.format != sample_format::like_input)
        return fail(2, std::string(out.type->name) + " files hold their codec's samples; leave out --format (see --help)");
    if (!rate_fits(*out.type, in.info.samplerate))
        return fail(2, std::string(out.type->name) + " files hold " + out.type->rates + " audio and " + in.q + " is " +
                           std::to_string(in.info.samplerate) + " Hz; write another type (see --help)");
    out.format = out.type->major | out.type->lossy;
    return 0;
}

// A lossless type: the first of the sample formats --format or IN asks for
// that the type holds. The type must hold the result: a large or unknown
// WAV goes into RF64, other types refuse what they cannot hold. A stream
// has no lengths to overflow.
int choose_lossless_format(const options &opt, const input &in, output &out) {
    for (int sub : output_subtypes(opt.format, in.sub)) {
        SF_INFO probe{};
        probe.samplerate = in.info.samplerate;
        probe.channels = 2;
        probe.format = out.type->major | sub;
        if (sf_format_check(&probe)) {
            out.format = probe.format;
            break;
        }
    }
    if (!out.format) {
        const int want = output_subtypes(opt.format, in.sub).front();
        return fail(2, std::string(out.type->name) + " files cannot hold " + subtype_name(want) +
                           " samples; choose another --format or file type (see --help)");
    }
    if (out.stream) return 0;
    // An MPEG estimate with room to spare is good enough to choose a type.
    const bool estimate = is_mpeg(in.sub) && in.stated > 0 && in.stated < INT64_MAX / 2;
    out.plan = plan_length(out.format, in.known ? in.n_in : estimate ? in.stated + in.stated / 8 + 100000 : kUnknown);
    if (!out.plan.error.empty()) return fail(2, out.plan.error);
    out.format = out.plan.format;
    return 0;
}

}  // namespace

int choose_output(const options &opt, const input &in, output &out) {
    out.to_stdout = opt.out == "-";
    out.path = out.to_stdout ? "" : ulo_front::link_target(opt.out);
    out.q = out.to_stdout ? "standard output" : quoted(opt.out);
    if (opt.out.empty()) return 0;
    if (const int rc = choose_target(in, out)) return rc;
    if (const int rc = choose_type(opt, out)) return rc;
    return out.type->lossy ? choose_lossy_format(opt, in, out) : choose_lossless_format(opt, in, out);
}

int open_output(int rate, output &out) {
    // A regular file first under a temporary name beside OUT; standard
    // output, a device or a named pipe written as it is. A signal only asks
    // the loop to stop, so the temporary file is always removed.
    SF_INFO out_info{};
    out_info.samplerate = rate;
    out_info.channels = 2;
    out_info.format = out.format;
    int fd = -1;
    if (out.to_stdout) {
        fd = STDOUT_FILENO;
    } else if (out.direct) {
        out.direct_fd.reset(open(out.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        fd = out.direct_fd.fd;
        if (fd < 0)
            return g_stop ? fail(1, "interrupted; nothing written")
                          : fail(1, "cannot write " + out.q + ": " + std::strerror(errno));
    }
    const int major = out.type->major;
    if (out.direct && out.stream && (major == SF_FORMAT_WAV || major == SF_FORMAT_FLAC)) {
        out.pipe = std::make_unique<wav_pipe>(fd, out.status);
        out.io = out.pipe->io();
        out.file.reset(sf_open_virtual(&out.io, SFM_WRITE, &out_info, out.pipe.get()));
        // The header goes out now, so it loses its PEAK chunk first.
        if (out.file) drop_peak_chunk(out.file.get(), major);
        if (out.file && !out.pipe->send_header())
            return fail(1, "cannot write " + out.q + ": " + std::strerror(errno));
    } else if (out.direct && out.stream) {
        out.file.reset(sf_open_fd(fd, SFM_WRITE, &out_info, SF_FALSE));
    } else {
        // A file: the temporary one beside OUT, or standard output when it is
        // a regular file (written from where it stands).
        off_t base = 0;
        if (out.direct) {
            base = lseek(fd, 0, SEEK_CUR);
            if (base < 0) base = 0;
        } else {
            fd = out.temp.create(out.path);
            if (fd < 0) return fail(1, "cannot write in " + quoted(ulo_front::folder_of(out.path)) + ": " + std::strerror(errno));
            out.file_fd.reset(fd);
        }
        out.file_writes = std::make_unique<file_io>(fd, base, out.status, major == SF_FORMAT_OGG);
        out.io = out.file_writes->io();
        out.file.reset(sf_open_virtual(&out.io, SFM_WRITE, &out_info, out.file_writes.get()));
    }
    if (!out.file && out.status.failed)
        return fail(1, "cannot write " + out.q + ": " + std::strerror(out.status.err));
    if (!out.file) return fail(1, "cannot write " + out.q + ": " + plain_error(sf_strerror(nullptr)));
    drop_peak_chunk(out.file.get(), major);
    if (out.plan.downgrade) sf_command(out.file.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (out.type->lossy) {
        // libsndfile's compression level: 0 best, 1 smallest; above 0.9 its
        // MPEG encoder asks for less than the lowest bit rate at 48000 Hz.
        double level = 0.09 * (10 - out.quality);
        if (sf_command(out.file.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
            return fail(1, "cannot write " + out.q + ": " + out.type->name + " does not take --quality here");
    }
    return 0;
}

std::string write_failure(const output &out) {
    if (out.status.failed) return std::strerror(out.status.err);
    if (out.file && sf_error(out.file.get()) != SF_ERR_NO_ERROR) return plain_error(sf_strerror(out.file.get()));
    return "the write failed";
}

int commit_output(output &out) {
    // libsndfile's own error before the close, the writes during it (the
    // encoders' last blocks and the header's lengths), then the file's size
    // against the end of what was written, and the descriptor's close.
    if (sf_error(out.file.get()) != SF_ERR_NO_ERROR || out.status.failed)
        return fail(1, "cannot write " + out.q + ": " + write_failure(out));
    const int closed = sf_close(out.file.release());
    if (out.file_writes) out.file_writes->finish();
    if (out.status.failed) return fail(1, "cannot write " + out.q + ": " + std::strerror(out.status.err));
    if (closed != 0) return fail(1, "cannot write " + out.q + ": " + plain_error(sf_error_number(closed)));
    if (out.file_writes && !out.direct) {
        struct stat st{};
        if (fstat(out.file_fd.fd, &st) != 0) return fail(1, "cannot write " + out.q + ": " + std::strerror(errno));
        if (static_cast<sf_count_t>(st.st_size) < out.file_writes->end())
            return fail(1, "cannot write " + out.q + ": the file holds " + std::to_string(st.st_size) + " of the " +
                               std::to_string(out.file_writes->end()) + " bytes written");
        const int fd = out.file_fd.fd;
        out.file_fd.fd = -1;
        if (close(fd) != 0) return fail(1, "cannot write " + out.q + ": " + std::strerror(errno));
    }
    if (!out.direct && !out.temp.commit(out.path))
        return fail(1, "cannot write " + out.q + ": " + std::strerror(errno));
    return 0;
}

}  // namespace render
