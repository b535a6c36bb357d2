// What the renderer knows of each container, one file each, as libsndfile
// keeps one file per container: riff.cpp (WAV, RIFX and RF64), w64.cpp,
// aiff.cpp, caf.cpp, au.cpp and flac.cpp each hold their header check, the
// channel layout they store and the bytes libsndfile is to see in place of
// the stored ones. Here: the table of containers they fill in, and what
// they share (numbers in bytes, the walk over chunks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "header_check.h"
#include "layouts.h"
#include "source.h"

namespace render {

// A channel map as a container stores it: the positions in file order, or
// nothing where the file stores none; `error` says in words how a stored
// map contradicts the file (it names more or fewer channels than the file
// has, or is not a map at all), and then the file is refused.
struct stored_map {
    std::optional<channel_positions> positions;
    std::string error;
};

struct input_container {
    const char *magic = "";      // its first four bytes
    const char *form = nullptr;  // and bytes 8 to 11 where they matter ("AIFF")
    int major = 0;               // libsndfile's type for it (SF_FORMAT_WAV, ...)
    // libsndfile reads a stream of it straight through, seeking only within
    // its header; a stream of another type is copied into a file first.
    bool streams = false;
    // Where libsndfile stops at a stream's placeholder length, the rest is
    // read as raw samples in this byte order (SF_ENDIAN_*); 0: it is not.
    int raw_endian = 0;
    // Bytes at the start of the audio chunk before the audio (AIFF's SSND
    // offset and block size): an audio chunk no longer is no length.
    uint64_t audio_preamble = 0;
    // libsndfile reads a whole file's bytes past the audio chunk as audio,
    // so it is not shown them (W64).
    bool hide_after_audio = false;
    // Looks at the header (null: no facts).
    void (*examine)(const byte_reader &bytes, header_facts &facts) = nullptr;
    // Where the audio of a raw read starts in the audio chunk at `audio_at`
    // (null: there).
    uint64_t (*raw_audio_at)(const byte_reader &bytes, uint64_t audio_at) = nullptr;
    // The bytes libsndfile is to see in place of the stored ones, as
    // patches of `src`, for a view of `view_length` bytes (null: none).
    // True where it hides the length the header states (FLAC's total):
    // libsndfile then reads all there is, and the tool compares the two.
    bool (*patch)(const header_facts &facts, byte_source &src, uint64_t view_length) = nullptr;
    // The channel map a file of libsndfile's type `major` stores, in file
    // order; nothing (or null) where the container says nothing, and
    // libsndfile is asked.
    std::optional<stored_map> (*stored_layout)(const byte_reader &bytes, const header_facts &facts,
                                               int channels) = nullptr;
};

// The container of these bytes, by their first bytes; one with nothing to
// say for bytes of no container the tool knows.
const input_container &container_for(const byte_reader &bytes);

// The channel map stored by the container libsndfile opened as `major`
// (which knows some containers behind other first bytes); nothing where it
// says nothing, and libsndfile is asked.
std::optional<stored_map> stored_layout(int major, const byte_reader &bytes, const header_facts &facts, int channels);

// The containers, from their files.
extern const input_container kWave, kRifx, kRf64;  // riff.cpp
extern const input_container kW64;                 // w64.cpp
extern const input_container kAiff, kAifc;         // aiff.cpp
extern const input_container kCaf;                 // caf.cpp
extern const input_container kAu;                  // au.cpp
extern const input_container kFlac;                // flac.cpp

// ------------------------------------------------------ shared helpers

// An unsigned number of `width` bytes at b[pos], which the caller has read.
uint64_t number(const std::string &b, size_t pos, size_t width, bool big_endian);
// `v` as `width` bytes.
std::string number_bytes(uint64_t v, size_t width, bool big_endian);

// Writers that cannot seek back to fill in a length leave a large
// placeholder there instead (0xffffffff; sox writes 0x7ffff000), and the
// audio runs to the end of the file. A length that large is no promise.
bool placeholder(uint64_t length, size_t width);

// The file ends before `length` bytes from `from` have passed (a stream is
// read on that far, within the header checks' reach, to know).
bool ends_before(const byte_reader &f, uint64_t from, uint64_t length, size_t width);

// "1 channel", "6 channels"
std::string counted(uint64_t n, const char *one, const char *many);
// "0x3f"
std::string hex(uint64_t v);
// "... names 7 channels and the file has 6"
std::string count_error(const std::string &what, uint64_t named, int channels);

// How a container's chunks are laid out.
struct chunk_rules {
    uint64_t first;           // offset of the first chunk
    size_t id_bytes;          // 4, or 16 for W64's GUIDs (told apart by their first 4 bytes)
    size_t size_bytes;        // 4 or 8
    bool big_endian;
    bool size_counts_header;  // W64
    uint64_t align;           // chunks start at multiples of this
    const char *audio;        // the chunk that holds the audio
};

struct chunk {
    std::string id;
    uint64_t body;  // offset of its contents
    uint64_t size;  // length of its contents, as the header gives it
};

struct chunk_walk {
    std::vector<chunk> chunks;  // up to and including the audio chunk
    bool cut = false;           // the end of the file cuts a chunk before the audio
    bool audio = false;         // the last of `chunks` is the audio chunk
    bool unpadded = false;      // the last of `chunks` has an odd size and no pad byte
};

// Most chunks (or FLAC metadata blocks) looked at: more than any sound file
// has before its audio.
inline constexpr int kMaxChunks = 1000;

// Four bytes that can be a chunk's id: printable ASCII.
bool plausible_id(const std::string &id);

// The chunks up to the audio chunk, as far as the file holds them.
chunk_walk walk_chunks(const byte_reader &f, const chunk_rules &r);

// A walk that reached no audio chunk and found the file ending where the
// container's own length says it goes on.
bool ends_before_audio(const byte_reader &f, const chunk_walk &w, uint64_t from, uint64_t length, size_t width);

// A chunk of odd size with no pad byte after it, in facts.unpadded.
void note_unpadded(const chunk_walk &w, header_facts &facts);

// Where the walk found the channel layout chunk `id` (CAF 'chan', AIFF
// 'CHAN'), in facts.layout_at and layout_size.
void note_layout(const chunk_walk &w, const char *id, header_facts &facts);

// ------------------------------------- what containers share with others

// A WAVEFORMAT record (WAV's and W64's 'fmt '): tag, channels, rate, bytes
// a second, frame size, bits (riff.cpp).
void check_fmt(const std::string &b, header_facts &facts, bool big_endian = false);

// The channel map of a CoreAudio channel layout chunk (CAF 'chan', AIFF
// 'CHAN'; caf.cpp) found by the header check; `id` names it in messages.
std::optional<stored_map> coreaudio_layout(const byte_reader &bytes, const header_facts &facts, int channels,
                                           const char *id);

}  // namespace render
