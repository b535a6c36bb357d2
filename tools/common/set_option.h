// The --set option of the command-line front-ends: "FIELD=V0[,V1]" sets a
// per-mode field for mode 0 and mode 1 (one value sets both), and
// "override=N" the override. Values are decimal or 0x hex and must lie
// within what the field holds (fields.h); the record check then says what
// the effect would refuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ulo_vs.h"

namespace ulo_front {

struct field_setting {
    std::string field;
    int64_t v0 = 0;
    int64_t v1 = 0;
    bool both = true;  // one value given: it applies to both modes
};

// Parses the option's value. Empty on success, else one line saying why,
// for example "unknown field 'rooms' for --set; fields: delay_gain_front, ...".
std::string parse_setting(const std::string &text, field_setting &out);

// Stores the settings into the record, in the order given.
void apply_settings(vs_info &info, std::span<const field_setting> settings);

// One command-line word as the front-ends' option parsers take it:
// "--name=value" splits into the name and its inline value; "--name", "-x"
// and "--" stay whole, without a value.
struct option_word {
    std::string name;
    std::string value;
    bool inline_value = false;
};
option_word split_option(std::string_view arg);

}  // namespace ulo_front
