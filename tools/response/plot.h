// report.png from a run's results: the report's title, the reference's
// name and level shift, and each source's panel title and scale, drawn by
// report.h.
#pragma once

#include <string>

#include "options.h"
#include "run.h"

namespace response {

// Draws DIR/report.png (a notice on standard error, not a failure, where
// gnuplot is missing). Empty, or why gnuplot could not draw it.
std::string plot_report(const options &o, const std::string &config, bool has_head, const results &res,
                        const front_back &fb);

}  // namespace response
