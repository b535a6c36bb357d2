#include "channels.h"

#include <bit>
#include <cstdio>

namespace ulo_front {

namespace {

constexpr layout kLayouts[] = {
    {"stereo", 0x003}, {"quad", 0x033}, {"quad+lfe", 0x03b}, {"4.0", 0x107},
    {"4.1", 0x10f},    {"5.0", 0x037},  {"5.1", 0x03f},      {"6.0", 0x137},
    {"6.1", 0x13f},    {"7.0", 0x637},  {"7.1", 0x63f},
};

struct bit_name {
    uint32_t bit;
    const char *name;
};
constexpr bit_name kBits[] = {
    {ULO_VS_CH_FL, "FL"}, {ULO_VS_CH_FR, "FR"}, {ULO_VS_CH_FC, "FC"},
    {ULO_VS_CH_LFE, "LFE"}, {ULO_VS_CH_BL, "BL"}, {ULO_VS_CH_BR, "BR"},
    {ULO_VS_CH_BC, "BC"}, {ULO_VS_CH_SL, "SL"}, {ULO_VS_CH_SR, "SR"},
};

}  // namespace

std::span<const layout> effect_layouts() { return kLayouts; }

std::string layout_name(uint32_t mask) {
    for (const auto &l : kLayouts)
        if (l.mask == mask) return l.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", mask);
    return buf;
}

std::string layout_list() {
    std::string s;
    for (const auto &l : kLayouts) {
        if (!s.empty()) s += ", ";
        s += l.name;
    }
    return s;
}

const char *channel_name(uint32_t bit) {
    for (const auto &b : kBits)
        if (b.bit == bit) return b.name;
    return "?";
}

std::string channel_names(uint32_t mask) {
    std::string s;
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        if (!s.empty()) s += ' ';
        s += channel_name(rest & (~rest + 1));
    }
    return s;
}

int channel_count(uint32_t mask) { return std::popcount(mask); }

}  // namespace ulo_front
