#include "input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "layouts.h"
#include "out_type.h"
#include "ulo_vs.h"

namespace render {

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

namespace {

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

input::input() = default;
input::~input() = default;

int open_input(const options &opt, input &in) {
    const bool in_stdin = opt.in == "-";
    in.q = in_stdin ? "standard input" : quoted(opt.in);
    const std::string &in_q = in.q;

    // A pipe (standard input, /dev/stdin, a named pipe) is read as it comes
    // where libsndfile can read the type from a pipe, else first copied into
    // a temporary file.
    struct stat &in_st = in.st;
    if (in_stdin ? fstat(STDIN_FILENO, &in_st) != 0 : stat(opt.in.c_str(), &in_st) != 0)
        return fail(1, "cannot open " + in_q + ": " + std::strerror(errno));
    if (S_ISDIR(in_st.st_mode)) return fail(1, "cannot open " + in_q + ": it is a folder");
    int pipe_fd = -1;
    if (S_ISFIFO(in_st.st_mode)) {
        pipe_fd = in_stdin ? STDIN_FILENO : open(opt.in.c_str(), O_RDONLY | O_CLOEXEC);
        if (pipe_fd < 0) return fail(1, "cannot open " + in_q + ": " + std::strerror(errno));
        if (!in_stdin) in.pipe_fd.reset(pipe_fd);
        const std::string magic = peek_pipe(pipe_fd, 4);
        if (magic.empty()) return fail(1, "cannot use " + in_q + ": it holds no audio");
        if (!streams_from_pipe(magic)) {
            in.spooled.reset(spool_pipe(pipe_fd));
            if (g_stop) return fail(1, "interrupted; nothing written");
            if (in.spooled.fd < 0)
                return fail(1, "cannot copy " + in_q + " to a temporary file: " + std::strerror(errno));
            fstat(in.spooled.fd, &in_st);
        }
    }
    const int spooled = in.spooled.fd;
    in.regular = S_ISREG(in_st.st_mode);
    if (in.regular && in_st.st_size == 0) return fail(1, "cannot use " + in_q + ": it holds no audio");
    // libsndfile reads on where a file is cut short or its frame size is
    // impossible, and says little about the rates it cannot store; the
    // header's own facts give the reason. Standard input that is a pipe
    // can only be read once, by libsndfile.
    const std::string in_path = spooled >= 0 ? "/proc/self/fd/" + std::to_string(spooled)
                                : in_stdin   ? "/dev/stdin"
                                             : opt.in;
    in.hdr = in.regular ? examine_header(in_path) : header_facts{};
    const header_facts &hdr = in.hdr;
    {
        quiet_stderr quiet;
        if (in.regular && hdr.flac_total && !hdr.cut_short) {
            in.view_fd.reset(open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.view_fd.fd >= 0) {
                in.flac = std::make_unique<flac_view>(in.view_fd.fd);
                in.io = in.flac->io();
                in.file.reset(sf_open_virtual(&in.io, SFM_READ, &in.info, in.flac.get()));
            }
        } else if (pipe_fd >= 0 && spooled < 0) {
            in.file.reset(sf_open_fd(pipe_fd, SFM_READ, &in.info, SF_FALSE));
        } else {
            in.file.reset(sf_open(in_path.c_str(), SFM_READ, &in.info));
        }
    }
    if (g_stop) return fail(1, "interrupted; nothing written");
    if (!in.file) {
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
    if (in.info.channels <= 0) return fail(1, "cannot use " + in_q + ": it holds no audio");
    in.channels = in.info.channels;
    in.major = in.info.format & SF_FORMAT_TYPEMASK;
    in.sub = in.info.format & SF_FORMAT_SUBMASK;

    // The length the file states, where it is one: not a FLAC total of 0
    // (unknown), not the length of a stream that was left at a placeholder
    // (libsndfile then reports 0xffffffff bytes' worth of frames), not an
    // MPEG estimate. Unknown lengths are read to the end.
    in.stated = in.info.frames;
    if (in.flac) in.stated = static_cast<int64_t>(*hdr.flac_total);
    in.known = in.stated > 0 && in.stated != SF_COUNT_MAX && !is_mpeg(in.sub);
    if (in.known && !in.regular) {
        uint64_t bytes = 0;
        const uint64_t per_frame = static_cast<uint64_t>(in.channels) * static_cast<uint64_t>(sample_bytes(in.sub));
        if (__builtin_mul_overflow(static_cast<uint64_t>(in.stated), per_frame, &bytes) || bytes >= 0x7f000000u)
            in.known = false;
    }
    if (in.stated == 0 && !in.flac) return fail(1, "cannot use " + in_q + ": it holds no audio");
    in.n_in = in.known ? in.stated : kUnknown;
    return 0;
}

int choose_layout(const options &opt, const input &in, layout_choice &out) {
    const std::string &in_q = in.q;
    const int channels = in.channels;
    // Channel layout and the order that brings the file's channels into it.
    std::vector<int> file_map(static_cast<size_t>(channels), 0);
    const bool has_map =
        sf_command(in.file.get(), SFC_GET_CHANNEL_MAP_INFO, file_map.data(),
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
    } else if (in.major == SF_FORMAT_OGG) {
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
    if (ulo_vs_query_channel_support(mask) != 0)
        return fail(1, "cannot render " + in_q + ": its channels " + channel_list(mask) +
                           " are not a layout the effect takes; it takes " + accepted_list() + " (or give --layout)");
    out.mask = mask;
    out.order = order;
    out.fx_channels = channel_count(mask);
    out.reorder = static_cast<int>(order.size()) != channels;
    for (size_t k = 0; k < order.size(); ++k) out.reorder = out.reorder || order[k] != static_cast<int>(k);
    out.words = channels == 1 ? "mono" : name_for_mask(mask);

    return 0;
}

}  // namespace render
