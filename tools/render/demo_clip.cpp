// The built-in demonstration: channel-identification clips made here and
// rendered through the effect.
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/channels.h"
#include "render.h"
#include "ulo_vs.h"

namespace render {

namespace {

constexpr int kClipRate = 48000;
constexpr double kBurstS = 0.6;   // tone burst per channel
constexpr double kGapS = 0.2;     // silence between bursts
constexpr double kEdgeS = 0.02;   // raised-cosine rise and fall
constexpr double kLevel = 0.5;     // -6 dBFS peak

// Burst frequency per channel bit: a rising scale so each channel sounds
// different; the LFE gets a low tone.
double tone_for(uint32_t bit) {
    switch (bit) {
        case ULO_VS_CH_FL: return 440.0;
        case ULO_VS_CH_FR: return 554.37;
        case ULO_VS_CH_FC: return 659.26;
        case ULO_VS_CH_LFE: return 55.0;
        case ULO_VS_CH_BL: return 880.0;
        case ULO_VS_CH_BR: return 1108.73;
        case ULO_VS_CH_BC: return 987.77;
        case ULO_VS_CH_SL: return 1318.51;
        default: return 1760.0;  // SR
    }
}

int position_for(uint32_t bit) {
    switch (bit) {
        case ULO_VS_CH_FL: return SF_CHANNEL_MAP_LEFT;
        case ULO_VS_CH_FR: return SF_CHANNEL_MAP_RIGHT;
        case ULO_VS_CH_FC: return SF_CHANNEL_MAP_CENTER;
        case ULO_VS_CH_LFE: return SF_CHANNEL_MAP_LFE;
        case ULO_VS_CH_BL: return SF_CHANNEL_MAP_REAR_LEFT;
        case ULO_VS_CH_BR: return SF_CHANNEL_MAP_REAR_RIGHT;
        case ULO_VS_CH_BC: return SF_CHANNEL_MAP_REAR_CENTER;
        case ULO_VS_CH_SL: return SF_CHANNEL_MAP_SIDE_LEFT;
        default: return SF_CHANNEL_MAP_SIDE_RIGHT;
    }
}

}  // namespace

std::string write_ident_clip(const std::string &path, uint32_t mask) {
    std::vector<uint32_t> bits;
    for (uint32_t b = 1; b <= mask; b <<= 1)
        if (mask & b) bits.push_back(b);
    const int ch = static_cast<int>(bits.size());
    const int burst = static_cast<int>(kBurstS * kClipRate);
    const int slot = burst + static_cast<int>(kGapS * kClipRate);
    const int edge = static_cast<int>(kEdgeS * kClipRate);
    const int frames = slot * ch;

    SF_INFO info{};
    info.samplerate = kClipRate;
    info.channels = ch;
    info.format = (ch > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return sf_strerror(nullptr);
    if (ch > 2) {
        std::vector<int> map;
        for (uint32_t b : bits) map.push_back(position_for(b));
        sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
    }
    std::vector<double> data(static_cast<size_t>(frames) * static_cast<size_t>(ch), 0.0);
    for (int k = 0; k < ch; ++k) {
        const double w = 2.0 * std::numbers::pi * tone_for(bits[static_cast<size_t>(k)]) / kClipRate;
        for (int i = 0; i < burst; ++i) {
            double env = 1.0;
            if (i < edge) env = 0.5 - 0.5 * std::cos(std::numbers::pi * i / edge);
            else if (i >= burst - edge) env = 0.5 - 0.5 * std::cos(std::numbers::pi * (burst - 1 - i) / edge);
            data[static_cast<size_t>((k * slot + i) * ch + k)] = kLevel * env * std::sin(w * i);
        }
    }
    const sf_count_t done = sf_writef_double(f, data.data(), frames);
    const std::string err = done == frames ? "" : sf_strerror(f);
    sf_close(f);
    return err;
}

int run_demo(const options &opt) {
    const std::string &dir = opt.demo_dir;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot make the folder '%s': %s\n", kProgram, dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct clip {
        const char *name;
        uint32_t mask;
    };
    const clip clips[] = {{"ident-7.1.wav", 0x63f}, {"ident-stereo.wav", 0x3}};
    for (const auto &c : clips) {
        const std::string path = dir + "/" + c.name;
        if (std::string e = write_ident_clip(path, c.mask); !e.empty()) {
            std::fprintf(stderr, "%s: cannot write '%s': %s\n", kProgram, path.c_str(), e.c_str());
            return 1;
        }
        if (!opt.quiet)
            std::fprintf(stderr, "%s: made %s (%s channel identification: %s, one burst each in turn)\n",
                         kProgram, path.c_str(), ulo_front::layout_name(c.mask).c_str(), ulo_front::channel_names(c.mask).c_str());
    }
    // The loudspeaker strategy takes stereo input only, so the 7.1 clip is
    // rendered for headphones and the stereo clip for both.
    struct job {
        const char *in, *out, *preset;
    };
    const job jobs[] = {
        {"ident-7.1.wav", "ident-7.1-headphone.wav", "headphone"},
        {"ident-stereo.wav", "ident-stereo-headphone.wav", "headphone"},
        {"ident-stereo.wav", "ident-stereo-speaker.wav", "speaker"},
    };
    for (const auto &j : jobs) {
        options o = opt;
        o.demo = false;
        o.in = dir + "/" + j.in;
        o.out = dir + "/" + j.out;
        o.preset = j.preset;
        if (const int rc = run_render(o); rc != 0) return rc;
    }
    return 0;
}

}  // namespace render
