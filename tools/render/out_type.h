// The output file's type: from OUT's extension or --type, and whether that
// type can hold the result's length, decided before anything is written.
#pragma once

#include <cstdint>
#include <string>

namespace render {

struct container {
    const char *ext;   // ".wav"
    int major;         // SF_FORMAT_WAV
    const char *name;  // "WAV"
    int lossy = 0;     // the codec of a lossy type (SF_FORMAT_VORBIS, ...); 0 for the others
    const char *rates = nullptr;  // the rates a lossy codec takes, in words; nullptr: any
};

// Whether a lossy type's codec takes this sample rate.
bool rate_fits(const container &c, int rate);

// The type for OUT's extension, or nullptr if the name has none we know.
const container *container_for_path(const std::string &path);

// The type for a --type name ("wav", "flac", ...), or nullptr.
const container *container_for_name(const std::string &name);

// ".wav, .wave, .rf64, ..." and "wav, wave, rf64, ...".
std::string extension_list();
std::string type_name_list();

// Bytes of one sample of a libsndfile subtype as stored uncompressed
// (PCM_S8 1 ... DOUBLE 8); 4 for the compressed ones.
int64_t sample_bytes(int subtype);

// What a result of `frames` stereo frames (-1: not known before the end)
// in `format` (major | subtype) is written as. Plain WAV stops at 4 GiB, so
// a larger or unknown result goes into RF64 (downgrade: libsndfile writes
// plain WAV after all if the end shows that it fits); AIFF and AU stop at
// 4 GiB and FLAC at 2^36 frames, and a result known to be larger is
// refused. byte_limit is the most audio bytes the chosen type holds (0: no
// limit worth counting), for results whose length is not known.
struct length_plan {
    int format = 0;
    bool downgrade = false;
    uint64_t byte_limit = 0;
    std::string error;  // the reason the type cannot hold the result
};
length_plan plan_length(int format, int64_t frames, int channels = 2);

}  // namespace render
