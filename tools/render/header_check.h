// The tool's own look at an input file's header, for the damage libsndfile
// passes over quietly: it shortens audio that the end of the file cuts off
// to what is there, reads on when a WAV header's frame size contradicts its
// channels and sample size, and for a rate it cannot store only says that
// its own record is incomplete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace render {

struct header_facts {
    // The file ends inside its header or before the end of the audio the
    // header announces (WAV and RIFX, RF64, W64, AIFF, CAF, AU, FLAC metadata).
    bool cut_short = false;
    // How a WAV header contradicts itself, in words; empty if it does not.
    std::string inconsistency;
    // The sample rate a WAV header states, as stored.
    std::optional<uint32_t> rate;
    // The format tag of a WAV header (1 PCM, 3 float, 0x55 MPEG layer 3, ...).
    uint32_t wav_tag = 0;
    // A chunk of odd size with no pad byte after it, in words; the chunks
    // after it cannot be found. Empty if there is none.
    std::string unpadded;
    // A FLAC file's total length in frames as STREAMINFO states it (0:
    // unknown, as writers to a pipe leave it); nothing for other files.
    std::optional<uint64_t> flac_total;

    // Where the audio chunk's contents start and how long the header says
    // they are (WAV and RIFX, RF64, W64, AIFF, CAF, AU); nothing where the
    // walk found no audio chunk.
    std::optional<uint64_t> audio_at;
    uint64_t audio_size = 0;
    // The audio length is a streaming writer's placeholder (0xffffffff,
    // sox's 0x7ffff000, CAF's -1, an RF64 ds64 left at 0) or one that the
    // container's own length contradicts (a RIFF size left at a placeholder,
    // a data size of 0): the audio runs to the end of the stream.
    bool audio_to_end = false;
    // The 8-byte RF64 lengths of a ds64 chunk were left at 0 by a writer
    // that could not seek back: the offset of the ds64 contents.
    std::optional<uint64_t> rf64_ds64_unset;
    // Where a CAF 'chan' or an AIFF 'CHAN' chunk (a channel layout) sits
    // before the audio: its contents' offset and length.
    std::optional<uint64_t> layout_at;
    uint64_t layout_size = 0;
    // A CAF data length of -1 (to the end): the offset of that length.
    std::optional<uint64_t> caf_open_size;
    // Bytes libsndfile is to see in place of the stored ones, by offset: a
    // writer that could not seek back sent its header again after the
    // first (sox's CAF stream), and the first one's empty audio chunk is
    // passed over to the second's.
    std::vector<std::pair<uint64_t, std::string>> patches;
    // Where the audio runs to the end, a writer that could not seek back may
    // have sent its header again at the end (sox's W64 and CAF streams): the
    // bytes that start such a header, which end the audio where they are
    // found in the last kTrailerSearch bytes; and, where the whole file was
    // looked at, the offset where the audio ends.
    std::string trailer;
    std::optional<uint64_t> audio_end;
};

// How far into a stream the header checks may read before its audio is
// rendered: a length that ends within it is checked against the stream's
// end as a file's is.
inline constexpr uint64_t kHeaderReach = uint64_t{16} << 20;

// How far from the end a header sent again is looked for.
inline constexpr uint64_t kTrailerSearch = 1 << 16;

// Bytes by offset: a regular file, or the start of a stream as far as it
// has been read. Reads past the end come back short.
class byte_reader {
public:
    virtual ~byte_reader() = default;
    // The length, or a very large number while a stream's end is not known.
    virtual uint64_t size() const = 0;
    virtual std::string at(uint64_t offset, uint64_t n) const = 0;
};

// Looks at the header, through the check of its container
// (formats/container.h); bytes it does not recognise give no facts.
header_facts examine_header(const byte_reader &bytes);

}  // namespace render
