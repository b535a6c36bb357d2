// The tables a run leaves: the CSV files in the output folder and the
// table on standard output.
#pragma once

#include <string>

#include "options.h"
#include "reference.h"
#include "run.h"

namespace response {

// v with `decimals` decimals; "nan", "inf", "-inf"; never "-0".
std::string fmt(double v, int decimals);

// Writes text to path. False, with error set, where it could not.
bool write_file(const std::string &path, const std::string &text, std::string &error);

// The CSV files in dir (ending in '/'): summary.csv, ild_octave.csv,
// ild_third.csv, ir_SRC.csv and magnitude_SRC.csv, and with a reference
// ear_spectra.csv and, with a front and a rear source, contrast.csv.
// Empty, or why one was not written.
std::string write_tables(const std::string &dir, const results &res, bool has_head, const front_back &fb);

// Standard output: the configuration, one line per source, and with a
// reference each ear's spectrum against it and the front/back contrast.
void print_table(const options &o, const std::string &config, const results &res, const reference_head *head,
                 const front_back &fb);

}  // namespace response
