#include "out_type.h"

#include <sndfile.h>

#include <cctype>
#include <cstdio>

namespace render {

namespace {

constexpr container kContainers[] = {
    {".wav", SF_FORMAT_WAV, "WAV"},    {".wave", SF_FORMAT_WAV, "WAV"},
    {".rf64", SF_FORMAT_RF64, "RF64"}, {".w64", SF_FORMAT_W64, "W64"},
    {".flac", SF_FORMAT_FLAC, "FLAC"}, {".aiff", SF_FORMAT_AIFF, "AIFF"},
    {".aif", SF_FORMAT_AIFF, "AIFF"},  {".caf", SF_FORMAT_CAF, "CAF"},
    {".au", SF_FORMAT_AU, "AU"},       {".snd", SF_FORMAT_AU, "AU"},
    {".ogg", SF_FORMAT_OGG, "Ogg Vorbis", SF_FORMAT_VORBIS},
    {".opus", SF_FORMAT_OGG, "Ogg Opus", SF_FORMAT_OPUS, "8000, 12000, 16000, 24000 or 48000 Hz"},
    {".mp3", SF_FORMAT_MPEG, "MP3", SF_FORMAT_MPEG_LAYER_III,
     "8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz"},
};

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Room the 32-bit containers keep for their header and chunks besides the
// audio: libsndfile's WAV and AIFF headers stay well inside this.
constexpr uint64_t kHeaderRoom = 0x10000;
constexpr uint64_t kFourGib = 0x100000000ull;
constexpr uint64_t kFlacMaxFrames = uint64_t{1} << 36;

std::string gib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kFourGib / 4));
    return buf;
}

}  // namespace

bool rate_fits(const container &c, int rate) {
    if (c.lossy == SF_FORMAT_OPUS) return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    if (c.lossy == SF_FORMAT_MPEG_LAYER_III)
        for (int r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
            if (rate == r) return true;
    return c.lossy != SF_FORMAT_MPEG_LAYER_III;
}

const container *container_for_path(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string ext = lower(path.substr(dot));
    for (const auto &c : kContainers)
        if (ext == c.ext) return &c;
    return nullptr;
}

const container *container_for_name(const std::string &name) {
    const std::string ext = "." + lower(name);
    for (const auto &c : kContainers)
        if (ext == c.ext) return &c;
    return nullptr;
}

std::string extension_list() {
    std::string s;
    for (const auto &c : kContainers) s += std::string(s.empty() ? "" : ", ") + c.ext;
    return s;
}

std::string type_name_list() {
    std::string s;
    for (const auto &c : kContainers) s += std::string(s.empty() ? "" : ", ") + (c.ext + 1);
    return s;
}

int64_t sample_bytes(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 4;
    }
}

length_plan plan_length(int format, int64_t frames, int channels) {
    length_plan p;
    p.format = format;
    const int major = format & SF_FORMAT_TYPEMASK;
    const int sub = format & SF_FORMAT_SUBMASK;
    const bool limited = major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU;
    const uint64_t limit = kFourGib - kHeaderRoom;
    if (frames < 0) {
        if (major == SF_FORMAT_WAV) {
            p.format = SF_FORMAT_RF64 | sub;
            p.downgrade = true;
        } else if (limited) {
            p.byte_limit = limit;
        }
        return p;
    }
    // frames x channels x bytes, saturating: no real result comes near 2^64.
    uint64_t bytes = 0;
    const uint64_t per_frame = static_cast<uint64_t>(channels) * static_cast<uint64_t>(sample_bytes(sub));
    if (__builtin_mul_overflow(static_cast<uint64_t>(frames), per_frame, &bytes)) bytes = UINT64_MAX;
    if (major == SF_FORMAT_WAV && bytes > limit) {
        p.format = SF_FORMAT_RF64 | sub;
    } else if (limited && bytes > limit) {
        const char *name = major == SF_FORMAT_AIFF ? "AIFF" : "AU";
        p.error = std::string(name) + " files hold at most 4 GiB of audio and this result needs " + gib(bytes) +
                  "; write .w64, .rf64 or .caf instead (see --help)";
    } else if (major == SF_FORMAT_FLAC && static_cast<uint64_t>(frames) >= kFlacMaxFrames) {
        p.error = "FLAC files hold fewer than 2^36 frames and this result has " + std::to_string(frames) +
                  "; write .w64, .rf64 or .caf instead (see --help)";
    }
    return p;
}

}  // namespace render
