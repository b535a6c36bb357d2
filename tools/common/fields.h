// The settable fields of vs_info: their names, the integer range each one
// holds, the values the effect takes, and access by name. Shared by the
// front-ends (the renderer's --set, the plugin's controls, any later tool).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ulo_vs.h"

namespace ulo_front {

enum class field_kind {
    i16_pair,   // int16_t[2], one value per mode
    i32_pair,   // int32_t[2], one value per mode
    i32_single  // one int32_t for both modes
};

struct field_desc {
    const char *name;
    field_kind kind;
    // What a front-end accepts for the field. room, shelf_type and override
    // are held to the values the effect defines (others index past its
    // tables, or for override act as 0); the
    // other fields take whatever their type holds, and the record check
    // explains the values the effect refuses.
    int64_t lo, hi;
    // The values the effect takes; the record check refuses others.
    int64_t takes_lo, takes_hi;
};

// The per-mode fields in record order, then override.
std::span<const field_desc> fields();
const field_desc *find_field(std::string_view name);

// "delay_gain_front, delay_gain_back, ..." : the names, for messages.
std::string field_list();

// The per-mode fields' names (override left out), comma-separated and
// wrapped for a help text: the first line goes on from column `column`,
// each further one starts with `indent` spaces, no line passes `width`
// characters; no final newline.
std::string per_mode_field_help(std::size_t column, std::size_t indent, std::size_t width);

// Stores v (already within the field's lo..hi) as the field's value for
// mode m (0 or 1); a single field ignores m.
void store_field(vs_info &info, const field_desc &f, int m, int64_t v);
int64_t load_field(const vs_info &info, const field_desc &f, int m);

// A whole-string integer: optional sign, then decimal digits or 0x and hex
// digits. No blanks, no octal. False when it is not one or overflows 64 bits.
bool parse_integer(std::string_view text, int64_t &out);

}  // namespace ulo_front
