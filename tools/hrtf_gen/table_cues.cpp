#include "table_cues.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cues/cues.h"
#include "common/file_output.h"

namespace hrtf_gen {

namespace {

struct table_rate {
    const char *tag;  // as the fragment names its arrays: kHrtf<tag>Mode<m>
    double fs;
    int len;   // elements per array
    int skip;  // first element the filter reads
};
constexpr table_rate kTableRates[2] = {{"44k", 44100.0, 32, 0}, {"48k", 48000.0, 36, 3}};
constexpr int kFilterTaps = 32;

// The four arrays (front sum, front difference, rear sum, rear difference)
// of one rate and mode, read from the fragment's text.
bool read_arrays(const std::string &text, const table_rate &r, int mode, std::vector<int> out[4]) {
    const std::string name = std::string("kHrtf") + r.tag + "Mode" + std::to_string(mode) + "[4]";
    size_t at = text.find(name);
    if (at == std::string::npos) return false;
    for (int a = 0; a < 4; ++a) {
        at = text.find("{  //", at + 1);
        if (at == std::string::npos) return false;
        at = text.find('\n', at);
        const size_t end = text.find('}', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        std::string body = text.substr(at, end - at);
        for (char &c : body)
            if (c == ',') c = ' ';
        std::istringstream values(body);
        int v = 0;
        while (values >> v) out[a].push_back(v);
        if (static_cast<int>(out[a].size()) != r.len) return false;
        at = end;
    }
    return true;
}

std::string fixed(double v) {
    char b[48];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

// The CSV's first line: the names of the columns pair_row writes.
std::string csv_heading() {
    std::string csv = "rate,mode,pair,itd_xcorr_us,itd_group_us,itd_phase_us";
    for (double f : ulo_cues::kOctaveCentres) csv += ",ild_" + std::to_string(static_cast<int>(f)) + "_db";
    csv += ",iacc,early_far_db,fs4_peak_db,itd_xcorr_broadband_us,iacc_broadband,fs4_peak_re_max_db\n";
    return csv;
}

// The meter's cues of one pair (sum s, difference d) as a line of the CSV.
std::string pair_row(const table_rate &r, int mode, int pair, const std::vector<int> &s, const std::vector<int> &d) {
    // As long as the meter's cue window at least: the low-passed
    // cross-correlation sees the filter ring past the last tap.
    const size_t length = std::max(2 * static_cast<size_t>(r.skip + kFilterTaps),
                                   ulo_cues::window_samples(ulo_cues::analysis_settings{}, r.fs));
    std::vector<double> near(length, 0.0), far = near;
    for (int j = r.skip; j < r.skip + kFilterTaps; ++j) {
        const size_t u = static_cast<size_t>(j);
        near[2 * u] = (s[u] - d[u]) / 32768.0;
        far[2 * u] = (s[u] + d[u]) / 32768.0;
    }
    const ulo_cues::cues c = ulo_cues::analyse(near, far, r.fs);
    std::string row = std::to_string(static_cast<int>(r.fs)) + "," + std::to_string(mode) + "," +
                      (pair == 0 ? "front" : "rear");
    for (double v : {c.itd_xcorr_us, c.itd_group_us, c.itd_phase_us}) row += "," + fixed(v);
    for (double v : c.ild_octave_db) row += "," + fixed(v);
    for (double v : {c.iacc, c.early_far_db, c.fs4_peak_db, c.itd_xcorr_broadband_us, c.iacc_broadband,
                     c.fs4_peak_re_max_db})
        row += "," + fixed(v);
    return row + "\n";
}

}  // namespace

int write_table_cues(const char *table_path, const char *csv_path) {
    std::ifstream in(table_path);
    if (!in) {
        std::fprintf(stderr, "hrtf_gen: cannot read %s\n", table_path);
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    std::string csv = csv_heading();
    for (const table_rate &r : kTableRates) {
        for (int mode = 0; mode < 2; ++mode) {
            std::vector<int> arrays[4];
            if (!read_arrays(text, r, mode, arrays)) {
                std::fprintf(stderr, "hrtf_gen: %s holds no %s mode %d arrays\n", table_path, r.tag, mode);
                return 1;
            }
            for (int pair = 0; pair < 2; ++pair) csv += pair_row(r, mode, pair, arrays[2 * pair], arrays[2 * pair + 1]);
        }
    }
    if (const std::string why = ulo_front::write_whole_file(csv_path, csv); !why.empty()) {
        std::fprintf(stderr, "hrtf_gen: cannot write %s: %s\n", csv_path, why.c_str());
        return 1;
    }
    return 0;
}

}  // namespace hrtf_gen
