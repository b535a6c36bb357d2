// The PNG report: a gnuplot script written beside the CSV files and run
// there.
#pragma once

#include <string>
#include <vector>

namespace response {

struct report_source {
    std::string name;
    std::string title;  // of its magnitude panel
    bool has_reference = false;
    bool in_ild_panel = true;
    double y_top_db = 10.0;  // top of its magnitude panel
};

struct report_input {
    std::string dir;    // holds summary.csv, ild_octave.csv, magnitude_SRC.csv
    std::string title;  // names the configuration
    double fs = 48000.0;
    bool has_reference = false;
    std::string reference_name = "reference";
    double reference_shift_db = 0.0;  // added to the reference's magnitudes in the plots
    // Sources whose ear spectra are drawn against the reference's
    // (ear_spectra.csv), front and rear, and whether contrast.csv is there:
    // a panel row of its own when either name is set.
    std::string spectra_front, spectra_rear;
    double contrast_kept_percent = 0.0;  // NaN: no contrast.csv
    std::vector<report_source> sources;
};

enum class report_status { drawn, no_gnuplot, failed };

// Writes DIR/report.gp and runs gnuplot on it in DIR to make report.png.
// On failure, why holds the reason.
report_status draw_report(const report_input &in, std::string &why);

}  // namespace response
