// The meter's command line: what a run measures and where its results go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "set_option.h"

namespace response {

inline constexpr const char *kProgram = "orbisphonic-response";

struct options {
    uint32_t layout = 0x3;              // the effect's mask
    std::string layout_name = "stereo";  // the --layout name
    int32_t rate = 48000;
    int32_t mode = 0;
    std::string preset;
    std::optional<int32_t> strategy;
    std::vector<ulo_front::field_setting> sets;
    std::vector<std::string> set_texts;
    std::string reference;
    std::optional<double> elevation;
    double window_ms = 20.0;
    double length_ms = 500.0;
    double level_dbfs = -18.0;
    bool plot = true;
    std::string out_dir;
    bool help = false, version = false;
};

// The --help text.
std::string help_text();

// Reads argv into o. Empty, or the usage error to print (exit status 2).
std::string parse(int argc, char **argv, options &o);

// A usage error's message: what is wrong, and where to look.
std::string usage(const std::string &what);

}  // namespace response
