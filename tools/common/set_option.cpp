#include "set_option.h"

#include "fields.h"

namespace ulo_front {

std::string parse_setting(const std::string &text, field_setting &out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return "--set takes FIELD=V0[,V1], not '" + text + "'";
    out.field = text.substr(0, eq);
    const field_desc *f = find_field(out.field);
    if (!f) return "unknown field '" + out.field + "' for --set; fields: " + field_list();
    const std::string values = text.substr(eq + 1);
    const size_t comma = values.find(',');
    out.both = comma == std::string::npos;
    const std::string a = out.both ? values : values.substr(0, comma);
    const std::string b = out.both ? "" : values.substr(comma + 1);
    if (!out.both && f->kind == field_kind::i32_single)
        return std::string("--set ") + f->name + " takes one value, not '" + values + "'";
    auto check = [&](const std::string &v_text, int64_t &v) -> std::string {
        if (!parse_integer(v_text, v)) return "--set " + out.field + ": '" + v_text + "' is not an integer";
        if (v < f->lo || v > f->hi)
            return "--set " + out.field + ": " + v_text + " is outside " + std::to_string(f->lo) + ".." +
                   std::to_string(f->hi);
        return "";
    };
    if (std::string e = check(a, out.v0); !e.empty()) return e;
    if (out.both) {
        out.v1 = out.v0;
        return "";
    }
    return check(b, out.v1);
}

void apply_settings(vs_info &info, std::span<const field_setting> settings) {
    for (const auto &s : settings) {
        const field_desc *f = find_field(s.field);
        if (!f) continue;
        store_field(info, *f, 0, s.v0);
        if (f->kind != field_kind::i32_single) store_field(info, *f, 1, s.v1);
    }
}

option_word split_option(std::string_view arg) {
    option_word w;
    const size_t eq = arg.find('=');
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
        w.name = arg.substr(0, eq);
        w.value = arg.substr(eq + 1);
        w.inline_value = true;
    } else {
        w.name = arg;
    }
    return w;
}

}  // namespace ulo_front
