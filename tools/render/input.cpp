#include "input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "channel_map.h"
#include "common/channels.h"
#include "layouts.h"
#include "out_type.h"
#include "ulo_vs.h"

namespace render {

namespace {

// The first bytes name the types libsndfile reads straight through, seeking
// only within their header: WAV and RIFX, W64, AIFF, CAF, AU. A stream of
// another type (FLAC, Ogg, MPEG, RF64, whose streaming libsndfile gets
// wrong) is copied into a temporary file first, unless it ended within its
// head and is all in memory.
bool reads_as_stream(const std::string &magic) {
    for (const char *m : {"RIFF", "RIFX", "riff", "FORM", "caff", ".snd"})
        if (magic.compare(0, 4, m) == 0) return true;
    return false;
}

std::string le64(uint64_t v) {
    std::string b(8, '\0');
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

// Subtypes whose samples libsndfile also reads without a header, as raw data.
bool raw_readable(int sub) {
    switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return true;
        default: return false;
    }
}

// The length libsndfile is shown of the input's bytes (in.whole_view),
// from the header's facts: where the audio ends, or unknown.
void set_view_length(input &in, const std::string &magic4, bool w64, bool raw_rest) {
    const header_facts &hdr = in.hdr;
    byte_source &src = in.src;
    // What libsndfile is told of the length: a stream's, where its end is not
    // known yet, ends where its audio does (or far off where that runs to the
    // end), so that libsndfile does not look for chunks after the audio.
    // A file's audio ends where its header says or, where it runs to the
    // end, before a header sent again there; libsndfile reads a W64 file's
    // bytes past its data chunk as audio, so it is not shown them.
    in.whole_view.src = &src;
    if (src.whole()) {
        in.whole_view.length = static_cast<sf_count_t>(hdr.audio_end ? *hdr.audio_end : src.size());
        if (w64 && hdr.audio_at && !hdr.audio_to_end && hdr.audio_size < src.size() - *hdr.audio_at)
            in.whole_view.length = static_cast<sf_count_t>(*hdr.audio_at + hdr.audio_size);
    } else if (hdr.audio_at && !hdr.audio_to_end) {
        in.whole_view.length = static_cast<sf_count_t>(*hdr.audio_at + hdr.audio_size + (hdr.audio_size & 1));
    } else if (hdr.audio_at && hdr.audio_size < byte_source::kUnknownSize && raw_rest &&
               hdr.audio_size > (magic4 == "FORM" ? 8u : 0u)) {
        // (An SSND chunk too short for its own offset and block size is no
        // length at all.)
        in.whole_view.length = static_cast<sf_count_t>(*hdr.audio_at + hdr.audio_size);
    } else {
        in.whole_view.length = static_cast<sf_count_t>(byte_source::kUnknownSize);
    }
}

// The header's bytes as libsndfile is to read them: the header check's own
// patches, a stream cut at a trailer, lengths that run to the end written
// out for RIFF, AIFF, W64, RF64 and CAF, and a FLAC total hidden. True where
// the FLAC total is hidden (libsndfile then decodes every frame).
bool patch_for_libsndfile(input &in, const std::string &magic4, bool w64) {
    const header_facts &hdr = in.hdr;
    byte_source &src = in.src;
    for (const auto &[at, bytes] : hdr.patches) src.patch(at, bytes);
    if (!src.whole() && !hdr.trailer.empty()) src.cut_at_trailer(hdr.trailer);
    // Audio that runs to the end (a placeholder length, or a real one that
    // a placeholder RIFF or FORM length contradicts), in a file or a stream
    // that is all in memory: libsndfile is given the length to the end, as a
    // stream is read.
    if (src.whole() && hdr.audio_to_end && hdr.audio_at && *hdr.audio_at >= 8) {
        const uint64_t at = *hdr.audio_at, to_end = static_cast<uint64_t>(in.whole_view.length) - at;
        auto bytes = [](uint64_t v, int width, bool big) {
            std::string b(static_cast<size_t>(width), '\0');
            for (int i = 0; i < width; ++i)
                b[static_cast<size_t>(big ? width - 1 - i : i)] = static_cast<char>((v >> (8 * i)) & 0xff);
            return b;
        };
        if (magic4 == "RIFF" || magic4 == "RIFX")
            src.patch(at - 4, std::string(4, '\xff'));  // libsndfile's "to the end of the file"
        else if (magic4 == "FORM" && to_end <= 0xffffffffu)
            src.patch(at - 4, bytes(to_end, 4, true));
        else if (w64)
            src.patch(at - 8, bytes(to_end + 24, 8, false));
    }
    // A FLAC file is read with its STREAMINFO total as 0 (unknown): libsndfile
    // then decodes every frame the file holds instead of stopping at the
    // stated total, and the tool compares the two. The total is the low 4
    // bits of byte 21 and bytes 22 to 25.
    const bool flac_view = hdr.flac_total && !hdr.cut_short;
    if (flac_view) {
        const std::string b21 = src.at(21, 1);
        if (b21.size() == 1) src.patch(21, std::string(1, static_cast<char>(b21[0] & 0xf0)));
        src.patch(22, std::string(4, '\0'));
    }
    // An RF64 stream's lengths left at 0 in its ds64 chunk: the audio runs to
    // the end, which a whole file shows.
    if (hdr.rf64_ds64_unset && src.whole() && hdr.audio_at) {
        src.patch(*hdr.rf64_ds64_unset, le64(src.size() - 8));
        src.patch(*hdr.rf64_ds64_unset + 8, le64(src.size() - *hdr.audio_at));
    }
    // libsndfile takes no CAF data length of -1: it is given the length
    // that runs to the end.
    if (hdr.caf_open_size && hdr.audio_at) {
        const uint64_t to_end = static_cast<uint64_t>(in.whole_view.length) - *hdr.audio_at;
        std::string be(8, '\0');
        for (size_t i = 0; i < 8; ++i) be[i] = static_cast<char>((to_end >> (8 * (7 - i))) & 0xff);
        src.patch(*hdr.caf_open_size, be);
    }
    return flac_view;
}

}  // namespace

input::input() = default;
input::~input() = default;

int open_input(const options &opt, input &in) {
    const bool in_stdin = opt.in == "-";
    in.q = in_stdin ? "standard input" : quoted(opt.in);
    const std::string &in_q = in.q;
    auto interrupted = [] { return fail(1, "interrupted; nothing written"); };

    // A regular file is read by offset. Anything else (standard input, a
    // named pipe, a socket, a device) is a stream: its head is read into
    // memory and checked like a file; a stream that ends within its head is
    // then read like a file, from memory.
    struct stat &in_st = in.st;
    if (in_stdin ? fstat(STDIN_FILENO, &in_st) != 0 : stat(opt.in.c_str(), &in_st) != 0)
        return fail(1, "cannot open " + in_q + ": " + std::strerror(errno));
    if (S_ISDIR(in_st.st_mode)) return fail(1, "cannot open " + in_q + ": it is a folder");
    const int fd = in_stdin ? STDIN_FILENO : open(opt.in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return g_stop ? interrupted() : fail(1, "cannot open " + in_q + ": " + std::strerror(errno));
    byte_source &src = in.src;
    if (S_ISREG(in_st.st_mode)) {
        src.open_file(fd, static_cast<uint64_t>(in_st.st_size), !in_stdin);
    } else {
        src.open_stream(fd, !in_stdin);
        if (!src.fill(byte_source::kHead))
            return g_stop ? interrupted() : fail(1, "cannot read " + in_q + ": " + std::strerror(errno));
        if (!src.whole() && !reads_as_stream(src.at(0, 4)) && !src.spool())
            return g_stop ? interrupted()
                          : fail(1, "cannot copy " + in_q + " to a temporary file: " + std::strerror(errno));
    }
    in.regular = !src.is_stream();
    if (src.whole() && src.size() == 0) return fail(1, "cannot use " + in_q + ": it holds no audio");

    // libsndfile reads on where a file is cut short or its frame size is
    // impossible, and says little about the rates it cannot store; the
    // header's own facts give the reason. A stream libsndfile refuses is
    // read on as far as the header checks reach: one that ends there is
    // looked at again, all of it, as the same bytes in a file are, for the
    // same verdict.
    const header_facts &hdr = in.hdr;
    bool flac_view = false;
    const std::string magic4 = src.at(0, 4);
    const bool w64 = magic4 == "riff";
    const bool raw_rest = magic4 == "RIFF" || magic4 == "RIFX" || magic4 == ".snd" || w64 ||
                          (magic4 == "FORM" && src.at(8, 4) == "AIFF");
    for (int attempt = 0;; ++attempt) {
        in.hdr = examine_header(src);
        if (g_stop) return interrupted();
        set_view_length(in, magic4, w64, raw_rest);
        flac_view = patch_for_libsndfile(in, magic4, w64);
        in.io = byte_source::io();
        // A stream is first opened within the bytes held (libsndfile reads
        // none past them); where libsndfile refuses it so, it is read on as
        // far as the header checks reach.
        // (Not a CAF stream given its length to the end, which libsndfile
        // refuses in fewer bytes.)
        if (attempt == 0 && src.is_stream() && !src.whole() && !hdr.caf_open_size) {
            byte_source::view probe{&src, 0,
                                    std::min<sf_count_t>(in.whole_view.length, static_cast<sf_count_t>(src.held())), 0};
            SF_INFO probe_info{};
            SNDFILE *p = nullptr;
            {
                quiet_stderr quiet;
                p = sf_open_virtual(&in.io, SFM_READ, &probe_info, &probe);
            }
            if (p) sf_close(p);
            // So also a stream refused below for its header, which a file
            // may be refused for first as cut short.
            if (!p || !hdr.inconsistency.empty() || !hdr.unpadded.empty()) {
                if (!src.fill(byte_source::kMaxHead))
                    return g_stop ? interrupted() : fail(1, "cannot read " + in_q + ": " + std::strerror(errno));
                if (src.whole()) {
                    src.reset_reading();
                    in.whole_view = {};
                    continue;
                }
            }
        }
        {
            quiet_stderr quiet;
            in.file.reset(sf_open_virtual(&in.io, SFM_READ, &in.info, &in.whole_view));
        }
        break;
    }
    if (g_stop) return interrupted();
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

    // A stream whose header leaves the audio's length open (a streaming
    // writer's placeholder, or a length the container contradicts) is read
    // to its end: where libsndfile stops at the placeholder, the rest is
    // read as raw samples of the same coding.
    const std::string magic = src.at(0, 4);
    in.to_end = !src.whole() && hdr.audio_to_end;
    if (in.to_end && raw_readable(in.sub) && hdr.audio_at && raw_rest) {
        in.raw_endian = magic == "RIFF" || magic == "riff" ? SF_ENDIAN_LITTLE : SF_ENDIAN_BIG;
        // AIFF's SSND chunk starts with the audio's offset and block size.
        uint64_t audio_at = *hdr.audio_at;
        if (magic == "FORM") {
            const std::string o = src.at(audio_at, 4);
            uint64_t offset = 0;
            for (char c : o) offset = (offset << 8) | static_cast<unsigned char>(c);
            audio_at += 8 + offset;
        }
        // libsndfile reads no further than the whole frames it announced.
        in.whole_view.length = static_cast<sf_count_t>(audio_at) + in.info.frames * in.channels * sample_bytes(in.sub);
    }

    // The length the file states, where it is one: not a FLAC total of 0
    // (unknown), not a stream's placeholder, not an MPEG estimate. Unknown
    // lengths are read to the end.
    in.stated = in.info.frames;
    if (flac_view) in.stated = static_cast<int64_t>(*hdr.flac_total);
    in.known = in.stated > 0 && in.stated != SF_COUNT_MAX && !is_mpeg(in.sub) && !in.to_end &&
               static_cast<uint64_t>(in.stated) < byte_source::kUnknownSize / 64;
    if (in.stated == 0 && !flac_view && !in.to_end) return fail(1, "cannot use " + in_q + ": it holds no audio");
    in.flac = flac_view;
    in.n_in = in.known ? in.stated : kUnknown;
    return 0;
}

bool input::read_on() {
    if (!raw_endian) return false;
    const int endian = raw_endian;
    raw_endian = 0;  // once
    rest_view.src = &src;
    rest_view.base = whole_view.base + static_cast<uint64_t>(whole_view.pos);
    rest_view.length = static_cast<sf_count_t>(byte_source::kUnknownSize);
    rest_view.pos = 0;
    SF_INFO raw{};
    raw.samplerate = info.samplerate;
    raw.channels = info.channels;
    raw.format = SF_FORMAT_RAW | sub | endian;
    SNDFILE *f = sf_open_virtual(&io, SFM_READ, &raw, &rest_view);
    if (!f) return false;
    file.reset(f);
    return true;
}

namespace {

// "quad, quad(side), 4.0 or surround"
std::string either(const std::vector<std::string> &names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return s;
}

// The input's layout as the user knows it: the --layout name, else the
// first name of the table (ffmpeg's names first) with the file's channels
// in any order, else the name of the effect's mask ("hexagonal" for a
// hexagonal file, where the effect's mask alone would say "6.0").
std::string input_name(const options &opt, std::vector<int> positions, uint32_t mask) {
    if (!opt.layout.empty()) return opt.layout;
    std::sort(positions.begin(), positions.end());
    for (const auto &l : ulo_front::named_layouts()) {
        std::optional<std::vector<int>> p = positions_for_name(l.name);
        if (!p) continue;
        std::sort(p->begin(), p->end());
        if (*p == positions) return l.name;
    }
    return ulo_front::layout_name(mask);
}

}  // namespace

int choose_layout(const options &opt, const input &in, layout_choice &out) {
    const std::string &in_q = in.q;
    const int channels = in.channels;
    const std::vector<std::string> named = input_layouts_with(channels);
    const std::string hint = named.empty() ? "" : " (or give --layout " + either(named) + ")";
    // The layout: --layout, the map the container stores, the Vorbis order,
    // or the count where it names one layout. Any other count is ambiguous.
    std::optional<std::vector<int>> positions;
    if (!opt.layout.empty()) {
        positions = positions_for_name(opt.layout);
        if (static_cast<int>(positions->size()) != channels)
            return fail(2, "--layout " + opt.layout + " has " + std::to_string(positions->size()) +
                               (positions->size() == 1 ? " channel" : " channels") + " but " + in_q + " has " +
                               std::to_string(channels) + " (see --help)");
    } else if (stored_map stored = stored_channel_map(in.src, in.hdr, in.file.get(), in.major, channels);
               !stored.error.empty()) {
        return fail(1, "cannot read " + in_q + ": " + stored.error);
    } else if (stored.positions) {
        positions = std::move(stored.positions);
    } else if (in.major == SF_FORMAT_OGG) {
        // Vorbis and Opus keep their channels in Vorbis order.
        positions = vorbis_positions(channels);
    } else {
        positions = positions_for_count(channels);
    }
    // Every channel of the file has one position and every position one
    // channel: the reorder reads the channels the positions name.
    if (positions && static_cast<int>(positions->size()) != channels)
        return fail(1, "cannot read " + in_q + ": its channel map names " + std::to_string(positions->size()) +
                           " channels and the file has " + std::to_string(channels));
    const std::string counted = std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    if (!positions && !named.empty())
        return fail(1, "cannot render " + in_q + ": " + counted + " and no channel map that says which; give --layout " +
                           either(named));
    if (!positions)
        return fail(1, "cannot render " + in_q + ": " + counted + " and no channel map; the effect takes " +
                           ulo_front::layout_list());
    const mapped_layout mapped = map_channels(*positions);
    if (!mapped.error.empty())
        return fail(1, "cannot render " + in_q + ": " + mapped.error + "; the effect takes " + ulo_front::layout_list() + hint);
    const uint32_t mask = mapped.mask;
    const std::vector<int> &order = mapped.order;
    if (ulo_vs_query_channel_support(mask) != 0)
        return fail(1, "cannot render " + in_q + ": its channels " + ulo_front::channel_names(mask) +
                           " are not a layout the effect takes; it takes " + ulo_front::layout_list() + hint);
    out.mask = mask;
    out.order = order;
    out.fx_channels = ulo_front::channel_count(mask);
    out.reorder = static_cast<int>(order.size()) != channels;
    for (size_t k = 0; k < order.size(); ++k) out.reorder = out.reorder || order[k] != static_cast<int>(k);
    out.words = channels == 1 ? "mono" : input_name(opt, *positions, mask);

    return 0;
}

}  // namespace render
