/*
 * Keeps one table of the named integer fields of a vs_info record and builds the name lookup, the
 * name lists for messages and the access to the values from it. A caller turns text into a
 * field_desc with find_field() and into a number with parse_integer(), then passes both to
 * store_field(); load_field() reads the value back. Both accessors go through with_field(), which
 * picks the record's member by comparing names, so the table and that chain of comparisons must
 * stay in step.
 */
#include "fields.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <type_traits>

namespace ulo_front {

namespace {

// Row order is the order of the names in field_list() and per_mode_field_help().
constexpr field_desc kFields[] = {
    {"delay_gain_front", field_kind::i16_pair, INT16_MIN, INT16_MAX, 0, INT16_MAX},
    {"delay_gain_back", field_kind::i16_pair, INT16_MIN, INT16_MAX, 0, INT16_MAX},
    {"room", field_kind::i32_pair, 0, 2, 0, 2},
    {"shelf_type", field_kind::i32_pair, 0, 2, 0, 2},
    {"no_damp", field_kind::i32_pair, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
    {"sur_enh", field_kind::i32_pair, INT32_MIN, INT32_MAX, 0, 1},
    {"cross_level", field_kind::i16_pair, INT16_MIN, INT16_MAX, INT16_MIN, INT16_MAX},
    {"direct_gain", field_kind::i16_pair, INT16_MIN, INT16_MAX, INT16_MIN, INT16_MAX},
    {"post_gain", field_kind::i16_pair, INT16_MIN, INT16_MAX, INT16_MIN, INT16_MAX},
    {"override", field_kind::i32_single, 0, 4, INT32_MIN, INT32_MAX},
};

// The field's storage for mode m: one of the two arrays' elements.
template <class Info, class F>
auto with_field(Info &info, std::string_view n, int m, F &&f) {
    if (n == "delay_gain_front") return f(info.delay_gain_front[m]);
    if (n == "delay_gain_back") return f(info.delay_gain_back[m]);
    if (n == "room") return f(info.room[m]);
    if (n == "shelf_type") return f(info.shelf_type[m]);
    if (n == "no_damp") return f(info.no_damp[m]);
    if (n == "sur_enh") return f(info.sur_enh[m]);
    if (n == "cross_level") return f(info.cross_level[m]);
    if (n == "direct_gain") return f(info.direct_gain[m]);
    if (n == "post_gain") return f(info.post_gain[m]);
    // Reached by every name not matched above, so a new table row needs its own line before this
    // one. The mode plays no part here.
    return f(info.override);
}

}  // namespace

std::span<const field_desc> fields() { return kFields; }

// Matches the exact, case-sensitive name; the pointer refers to the static table and stays valid,
// and is null for an unknown name.
const field_desc *find_field(std::string_view name) {
    for (const auto &f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

std::string field_list() {
    std::string s;
    for (const auto &f : kFields) {
        if (!s.empty()) s += ", ";
        s += f.name;
    }
    return s;
}

std::string per_mode_field_help(std::size_t column, std::size_t indent, std::size_t width) {
    std::string s;
    std::size_t at = column;
    for (const auto &f : kFields) {
        // A single value is shared by both modes, so it has no place in per-mode help.
        if (f.kind == field_kind::i32_single) continue;
        if (!s.empty()) {
            s += ',';
            ++at;
            // With width 80 and `at` 70 after the comma, a name of 8 letters still fits (70 + 1 +
            // 8 + 1 = 80), while one of 9 starts a new line.
            const std::size_t len = std::char_traits<char>::length(f.name);
            // A name and its comma (none after the last one) fit after a space, or start a line.
            if (at + 1 + len + 1 > width) {
                s += '\n' + std::string(indent, ' ');
                at = indent;
            } else {
                s += ' ';
                ++at;
            }
        }
        s += f.name;
        at += std::char_traits<char>::length(f.name);
    }
    return s;
}

void store_field(vs_info &info, const field_desc &f, int m, int64_t v) {
    // The mask keeps the index at 0 or 1. The cast to the slot's own type does not clamp, so v
    // must already be in range.
    with_field(info, f.name, m & 1, [v](auto &slot) {
        slot = static_cast<std::remove_reference_t<decltype(slot)>>(v);
    });
}

int64_t load_field(const vs_info &info, const field_desc &f, int m) {
    return with_field(info, f.name, m & 1, [](const auto &slot) { return static_cast<int64_t>(slot); });
}

bool parse_integer(std::string_view text, int64_t &out) {
    std::string s(text);
    if (s.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
        neg = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return false;
    // strtoull would skip blanks, take a second sign and stop quietly at a stray character;
    // checking first makes "+-1" and "12a" fail.
    for (size_t k = i; k < s.size(); ++k) {
        const char c = s[k];
        const bool ok = base == 10 ? (c >= '0' && c <= '9')
                                   : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                                      (c >= 'A' && c <= 'F'));
        if (!ok) return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long mag = std::strtoull(s.c_str() + i, &end, base);
    // Limiting the magnitude to INT64_MAX keeps the negation from overflowing; INT64_MIN itself is
    // therefore refused. `out` is untouched on failure.
    if (errno == ERANGE || mag > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    return true;
}

}  // namespace ulo_front
