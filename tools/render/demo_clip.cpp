// The built-in demonstration: channel-identification clips made here and
// rendered through the effect.
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/file_output.h"
#include "layouts.h"
#include "render.h"
#include "ulo_vs.h"

namespace render {

namespace {

constexpr int kClipRate = 48000;
constexpr double kBurstS = 0.6;   // tone burst per channel
constexpr double kGapS = 0.2;     // silence between bursts
// Must be at most half of kBurstS: the envelope tests the rise first, so longer edges would
// overlap and the level would jump where the fall takes over.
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
        // A bit with no case above ends up here too and would sound the same as SR.
        default: return 1760.0;  // SR
    }
}

// A file written into memory through libsndfile's virtual I/O, put down
// afterwards as one checked write.
struct memory_file {
    std::string bytes;
    sf_count_t pos = 0;

    // The user pointer is the one given to sf_open_virtual, so that memory_file must stay at its
    // address until sf_close.
    static memory_file &of(void *user) { return *static_cast<memory_file *>(user); }
    // The lambdas capture nothing, which lets them convert to the C function pointers libsndfile
    // takes; all state sits in the memory_file.
    static SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void *u) { return static_cast<sf_count_t>(of(u).bytes.size()); };
        v.seek = [](sf_count_t offset, int whence, void *u) {
            memory_file &m = of(u);
            const sf_count_t base = whence == SEEK_CUR ? m.pos : whence == SEEK_END ? static_cast<sf_count_t>(m.bytes.size()) : 0;
            // A target before the start is refused and leaves pos unchanged; one past the end is
            // accepted.
            if (base + offset < 0) return static_cast<sf_count_t>(-1);
            m.pos = base + offset;
            return m.pos;
        };
        v.read = [](void *ptr, sf_count_t count, void *u) {
            memory_file &m = of(u);
            const sf_count_t size = static_cast<sf_count_t>(m.bytes.size());
            const sf_count_t n = m.pos >= size ? 0 : std::min(count, size - m.pos);
            std::memcpy(ptr, m.bytes.data() + m.pos, static_cast<size_t>(n));
            m.pos += n;
            return n;
        };
        v.write = [](const void *ptr, sf_count_t count, void *u) {
            memory_file &m = of(u);
            const size_t end = static_cast<size_t>(m.pos + count);
            // Grows only when the write passes the end, so a write after a seek back replaces
            // bytes in place. With 100 bytes held, 4 bytes written at 40 leave 100, and at 98 they
            // make 102.
            if (m.bytes.size() < end) m.bytes.resize(end);
            std::memcpy(m.bytes.data() + m.pos, ptr, static_cast<size_t>(count));
            m.pos += count;
            return count;
        };
        v.tell = [](void *u) { return of(u).pos; };
        return v;
    }
};


}  // namespace

// Returns an empty string on success, else the reason. The clip is built wholly in memory, so
// nothing is put at the path unless libsndfile has finished it.
std::string write_ident_clip(const std::string &path, uint32_t mask) {
    std::vector<uint32_t> bits;
    // Lowest bit first, the order in which a WAVE file with a channel mask stores its channels.
    // 0x63f has bits 0 to 5, 9 and 10 set, so it gives 8 channels.
    for (uint32_t b = 1; b <= mask; b <<= 1)
        if (mask & b) bits.push_back(b);
    const int ch = static_cast<int>(bits.size());
    const int burst = static_cast<int>(kBurstS * kClipRate);
    // 28800 + 9600 = 38400 frames, or 0.8 s; eight channels make 307200 frames, 6.4 s, with the
    // last gap included.
    const int slot = burst + static_cast<int>(kGapS * kClipRate);
    const int edge = static_cast<int>(kEdgeS * kClipRate);
    const int frames = slot * ch;

    SF_INFO info{};
    info.samplerate = kClipRate;
    info.channels = ch;
    // A plain WAV header has no channel mask, so more than two channels need the extensible one.
    info.format = (ch > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    memory_file file;
    SF_VIRTUAL_IO io = memory_file::io();
    SNDFILE *f = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    // There is no handle to ask, and a null one yields the error of the failed open.
    if (!f) return sf_strerror(nullptr);
    if (ch > 2) {
        std::vector<int> map;
        for (uint32_t b : bits) map.push_back(sndfile_position(b));
        // Set before any samples are written, because the mask belongs to the header in front of
        // them.
        sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
    }
    // The zeros already are the gaps and the silent channels; the loop fills in only the bursts.
    std::vector<double> data(static_cast<size_t>(frames) * static_cast<size_t>(ch), 0.0);
    for (int k = 0; k < ch; ++k) {
        const double w = 2.0 * std::numbers::pi * tone_for(bits[static_cast<size_t>(k)]) / kClipRate;
        for (int i = 0; i < burst; ++i) {
            double env = 1.0;
            // The gain is 0 at i = 0, 0.5 at 480 and close to 1 at 959; the fall mirrors it and is
            // back at 0 on the last frame, 28799, so no burst clicks.
            if (i < edge) env = 0.5 - 0.5 * std::cos(std::numbers::pi * i / edge);
            else if (i >= burst - edge) env = 0.5 - 0.5 * std::cos(std::numbers::pi * (burst - 1 - i) / edge);
            // Samples are interleaved: in the 7.1 clip, channel 1 starts at (38400 + 0) * 8 + 1 =
            // 307201.
            data[static_cast<size_t>((k * slot + i) * ch + k)] = kLevel * env * std::sin(w * i);
        }
    }
    const sf_count_t done = sf_writef_double(f, data.data(), frames);
    // Copied into a string now, since f cannot be asked once it is closed.
    const std::string err = done == frames ? "" : sf_strerror(f);
    // sf_close comes first in the test so that it runs even after a write error, which is then the
    // one reported. It also puts the final lengths in the header, so file.bytes is complete only
    // afterwards.
    if (sf_close(f) != 0 && err.empty()) return "cannot finish the clip's header";
    if (!err.empty()) return err;
    return ulo_front::write_whole_file(path, file.bytes);
}

int run_demo(const options &opt) {
    const std::string &dir = opt.demo_dir;
    // An existing folder is fine, so the demo can be run again; missing parent folders are not
    // made.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot make the folder '%s': %s\n", kProgram, dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct clip {
        const char *name;
        uint32_t mask;
    };
    const clip clips[] = {{"ident-7.1.wav", 0x63f}, {"ident-stereo.wav", 0x3}};
    // Both clips must be written before the jobs below, which read them as input.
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
        // A copy per job keeps the user's other settings and leaves opt untouched.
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
