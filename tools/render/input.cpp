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

#include "common/channels.h"
#include "formats/container.h"
#include "layouts.h"
#include "out_type.h"
#include "ulo_vs.h"

namespace render {

namespace {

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

int interrupted() { return fail(1, "interrupted; nothing written"); }

// A failed read or copy of IN: "interrupted" where a signal ended it.
int read_failed(const std::string &what) { return g_stop ? interrupted() : fail(1, what + ": " + std::strerror(errno)); }

// The length libsndfile is shown of the input's bytes (in.whole_view),
// from the header's facts: where the audio ends, or unknown.
void set_view_length(input &in, const input_container &c) {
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
        if (c.hide_after_audio && hdr.audio_at && !hdr.audio_to_end && hdr.audio_size < src.size() - *hdr.audio_at)
            in.whole_view.length = static_cast<sf_count_t>(*hdr.audio_at + hdr.audio_size);
    } else if (hdr.audio_at && !hdr.audio_to_end) {
        in.whole_view.length = static_cast<sf_count_t>(*hdr.audio_at + hdr.audio_size + (hdr.audio_size & 1));
    } else if (hdr.audio_at && hdr.audio_size < byte_source::kUnknownSize && c.raw_endian &&
               hdr.audio_size > c.audio_preamble) {
        // (An SSND chunk too short for its own offset and block size is no
        // length at all.)
        in.whole_view.length = static_cast<sf_count_t>(*hdr.audio_at + hdr.audio_size);
    } else {
        in.whole_view.length = static_cast<sf_count_t>(byte_source::kUnknownSize);
    }
}

// The header's bytes as libsndfile is to read them: the header check's own
// patches, a stream cut at a trailer, then the container's own (lengths that
// run to the end written out, a FLAC total hidden). True where the length
// the header states is hidden (libsndfile then reads every frame).
bool patch_for_libsndfile(input &in, const input_container &c) {
    for (const auto &[at, bytes] : in.hdr.patches) in.src.patch(at, bytes);
    if (!in.src.whole() && !in.hdr.trailer.empty()) in.src.cut_at_trailer(in.hdr.trailer);
    return c.patch && c.patch(in.hdr, in.src, static_cast<uint64_t>(in.whole_view.length));
}

// A regular file is read by offset. Anything else (standard input, a named
// pipe, a socket, a device) is a stream: its head is read into memory and
// checked like a file; a stream that ends within its head is then read like
// a file, from memory. A stream of a type libsndfile does not read straight
// through (FLAC, Ogg, MPEG, RF64, whose streaming libsndfile gets wrong) is
// copied into a temporary file first, unless it ended within its head and
// is all in memory.
int open_bytes(const options &opt, input &in) {
    const bool in_stdin = opt.in == "-";
    if (in_stdin ? fstat(STDIN_FILENO, &in.st) != 0 : stat(opt.in.c_str(), &in.st) != 0)
        return fail(1, "cannot open " + in.q + ": " + std::strerror(errno));
    if (S_ISDIR(in.st.st_mode)) return fail(1, "cannot open " + in.q + ": it is a folder");
    const int fd = in_stdin ? STDIN_FILENO : open(opt.in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failed("cannot open " + in.q);
    byte_source &src = in.src;
    if (S_ISREG(in.st.st_mode)) {
        src.open_file(fd, static_cast<uint64_t>(in.st.st_size), !in_stdin);
    } else {
        src.open_stream(fd, !in_stdin);
        if (!src.fill(byte_source::kHead)) return read_failed("cannot read " + in.q);
        if (!src.whole() && !container_for(src).streams && !src.spool())
            return read_failed("cannot copy " + in.q + " to a temporary file");
    }
    in.regular = !src.is_stream();
    if (src.whole() && src.size() == 0) return fail(1, "cannot use " + in.q + ": it holds no audio");
    return 0;
}

// A stream is first opened within the bytes held (libsndfile reads none past
// them): true where libsndfile refuses it so, or where it would be refused
// below for its header, which a file may be refused for first as cut short.
bool refused_within_head(input &in) {
    byte_source::view probe{&in.src, 0,
                            std::min<sf_count_t>(in.whole_view.length, static_cast<sf_count_t>(in.src.held())), 0};
    SF_INFO probe_info{};
    SNDFILE *p = nullptr;
    {
        quiet_stderr quiet;
        p = sf_open_virtual(&in.io, SFM_READ, &probe_info, &probe);
    }
    if (p) sf_close(p);
    return !p || !in.hdr.inconsistency.empty() || !in.hdr.unpadded.empty();
}

// The header checked, the bytes patched and the file opened by libsndfile
// (in.file, null where it refuses them). A stream libsndfile refuses is read
// on as far as the header checks reach: one that ends there is looked at
// again, all of it, as the same bytes in a file are, for the same verdict.
// Returns 0, or the exit status after reporting; `hidden` as
// patch_for_libsndfile says.
int open_sndfile(input &in, const input_container &c, bool &hidden) {
    byte_source &src = in.src;
    for (int attempt = 0;; ++attempt) {
        in.hdr = examine_header(src);
        if (g_stop) return interrupted();
        set_view_length(in, c);
        hidden = patch_for_libsndfile(in, c);
        in.io = byte_source::io();
        // (Not a CAF stream given its length to the end, which libsndfile
        // refuses in fewer bytes.)
        if (attempt == 0 && src.is_stream() && !src.whole() && !in.hdr.caf_open_size && refused_within_head(in)) {
            if (!src.fill(byte_source::kMaxHead)) return read_failed("cannot read " + in.q);
            if (src.whole()) {
                src.reset_reading();
                in.whole_view = {};
                continue;
            }
        }
        quiet_stderr quiet;
        in.file.reset(sf_open_virtual(&in.io, SFM_READ, &in.info, &in.whole_view));
        return 0;
    }
}

// libsndfile reads on where a file is cut short or its frame size is
// impossible, and says little about the rates it cannot store; the header's
// own facts give the reason. Returns 0, or the exit status after reporting.
int refuse_damage(const input &in) {
    const header_facts &hdr = in.hdr;
    if (!in.file) {
        if (hdr.cut_short) return refuse_cut_short(in.q);
        if (!hdr.unpadded.empty()) return fail(1, "cannot read " + in.q + ": " + hdr.unpadded);
        if (hdr.rate && !rate_accepted(*hdr.rate)) return refuse_rate(in.q, *hdr.rate);
        if (hdr.wav_tag == 0x50 || hdr.wav_tag == 0x55)
            return fail(1, "cannot read " + in.q + ": its header says MPEG audio and its data is not MPEG audio");
        return fail(1, "cannot read " + in.q + ": " + sf_strerror(nullptr));
    }
    if (hdr.cut_short) return refuse_cut_short(in.q);
    if (!hdr.unpadded.empty()) return fail(1, "cannot read " + in.q + ": " + hdr.unpadded);
    if (!hdr.inconsistency.empty())
        return fail(1, "cannot read " + in.q + ": its header is inconsistent (" + hdr.inconsistency + ")");
    if (in.info.channels <= 0) return fail(1, "cannot use " + in.q + ": it holds no audio");
    return 0;
}

// A stream whose header leaves the audio's length open (a streaming
// writer's placeholder, or a length the container contradicts) is read to
// its end: where libsndfile stops at the placeholder, the rest is read as
// raw samples of the same coding.
void plan_read_to_end(input &in, const input_container &c) {
    const header_facts &hdr = in.hdr;
    in.to_end = !in.src.whole() && hdr.audio_to_end;
    if (!in.to_end || !raw_readable(in.sub) || !hdr.audio_at || !c.raw_endian) return;
    in.raw_endian = c.raw_endian;
    const uint64_t audio_at = c.raw_audio_at ? c.raw_audio_at(in.src, *hdr.audio_at) : *hdr.audio_at;
    // libsndfile reads no further than the whole frames it announced.
    in.whole_view.length = static_cast<sf_count_t>(audio_at) + in.info.frames * in.channels * sample_bytes(in.sub);
}

}  // namespace

input::input() = default;
input::~input() = default;

int open_input(const options &opt, input &in) {
    in.q = opt.in == "-" ? "standard input" : quoted(opt.in);
    if (const int status = open_bytes(opt, in)) return status;
    const input_container &c = container_for(in.src);
    bool hidden = false;
    if (const int status = open_sndfile(in, c, hidden)) return status;
    if (g_stop) return interrupted();
    if (const int status = refuse_damage(in)) return status;
    in.channels = in.info.channels;
    in.major = in.info.format & SF_FORMAT_TYPEMASK;
    in.sub = in.info.format & SF_FORMAT_SUBMASK;
    plan_read_to_end(in, c);

    // The length the file states, where it is one: not a FLAC total of 0
    // (unknown), not a stream's placeholder, not an MPEG estimate. Unknown
    // lengths are read to the end.
    in.stated = hidden ? static_cast<int64_t>(*in.hdr.flac_total) : in.info.frames;
    in.known = in.stated > 0 && in.stated != SF_COUNT_MAX && !is_mpeg(in.sub) && !in.to_end &&
               static_cast<uint64_t>(in.stated) < byte_source::kUnknownSize / 64;
    if (in.stated == 0 && !hidden && !in.to_end) return fail(1, "cannot use " + in.q + ": it holds no audio");
    in.flac = hidden;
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

// "6 channels"
std::string channels_text(size_t n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); }

// The input's layout as the user knows it: the --layout name, else the
// first name of the table (ffmpeg's names first) with the file's channels
// in any order, else the name of the effect's mask ("hexagonal" for a
// hexagonal file, where the effect's mask alone would say "6.0").
std::string input_name(const options &opt, const channel_positions &positions, uint32_t mask) {
    if (!opt.layout.empty()) return opt.layout;
    uint32_t file_bits = 0;
    for (const uint32_t bit : position_bits(positions)) file_bits |= bit;
    for (const auto &l : ulo_front::named_layouts()) {
        const std::vector<uint32_t> bits = ulo_front::layout_bits(l);
        uint32_t named_bits = 0;
        for (const uint32_t bit : bits) named_bits |= bit;
        if (bits.size() == positions.size() && named_bits == file_bits) return l.name;
    }
    return ulo_front::layout_name(mask);
}

// The channel map the file stores: its container's own, else libsndfile's.
stored_map stored_channel_map(const input &in) {
    if (std::optional<stored_map> m = stored_layout(in.major, in.src, in.hdr, in.channels)) return *m;
    stored_map m;
    std::vector<int> map(static_cast<size_t>(in.channels), 0);
    if (sf_command(in.file.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) ==
        SF_TRUE)
        m.positions = positions_for_sndfile_map(map);
    return m;
}

// The input's channel positions: --layout, the map the container stores, the
// Vorbis order, or the count where it names one layout; any other count is
// ambiguous. Returns 0, or the exit status after reporting.
int find_positions(const options &opt, const input &in, const std::vector<std::string> &named,
                   channel_positions &out) {
    const int channels = in.channels;
    std::optional<channel_positions> positions;
    if (!opt.layout.empty()) {
        positions = positions_for_name(opt.layout);
        if (static_cast<int>(positions->size()) != channels)
            return fail(2, "--layout " + opt.layout + " has " + channels_text(positions->size()) + " but " + in.q +
                               " has " + std::to_string(channels) + " (see --help)");
    } else if (stored_map stored = stored_channel_map(in); !stored.error.empty()) {
        return fail(1, "cannot read " + in.q + ": " + stored.error);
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
        return fail(1, "cannot read " + in.q + ": its channel map names " + std::to_string(positions->size()) +
                           " channels and the file has " + std::to_string(channels));
    const std::string counted = channels_text(static_cast<size_t>(channels));
    if (!positions && !named.empty())
        return fail(1, "cannot render " + in.q + ": " + counted + " and no channel map that says which; give --layout " +
                           either(named));
    if (!positions)
        return fail(1, "cannot render " + in.q + ": " + counted + " and no channel map; the effect takes " +
                           ulo_front::layout_list());
    out = std::move(*positions);
    return 0;
}

}  // namespace

int choose_layout(const options &opt, const input &in, layout_choice &out) {
    const std::vector<std::string> named = input_layouts_with(in.channels);
    channel_positions positions;
    if (const int status = find_positions(opt, in, named, positions)) return status;
    const std::string hint = named.empty() ? "" : " (or give --layout " + either(named) + ")";
    const mapped_layout mapped = map_channels(positions);
    if (!mapped.error.empty())
        return fail(1, "cannot render " + in.q + ": " + mapped.error + "; the effect takes " + ulo_front::layout_list() + hint);
    if (ulo_vs_query_channel_support(mapped.mask) != 0)
        return fail(1, "cannot render " + in.q + ": its channels " + ulo_front::channel_names(mapped.mask) +
                           " are not a layout the effect takes; it takes " + ulo_front::layout_list() + hint);
    out.mask = mapped.mask;
    out.order = mapped.order;
    out.fx_channels = ulo_front::channel_count(mapped.mask);
    out.reorder = static_cast<int>(out.order.size()) != in.channels;
    for (size_t k = 0; k < out.order.size(); ++k) out.reorder = out.reorder || out.order[k] != static_cast<int>(k);
    out.words = in.channels == 1 ? "mono" : input_name(opt, positions, mapped.mask);
    return 0;
}

}  // namespace render
