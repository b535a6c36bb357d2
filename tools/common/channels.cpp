/*
 * Turns channel names into the bit masks the effect works on, and works out which input channel
 * feeds each of its channels. A name is looked up in kNamed, its channel list becomes one bit per
 * input channel, and route_channels() turns these into a mask and an order; the other functions
 * turn masks and bits back into text for messages. The tables are constant and shared by all
 * lookups, so no call has to come before another.
 */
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

// Channels are listed in input order, one space apart, spelled as in kBits. Several rows may reach
// one mask: 5.1 and 5.1(side) both route to 0x03f.
constexpr named_layout kNamed[] = {
    {"mono", "FC", true},
    {"stereo", "FL FR", true},
    {"quad", "FL FR BL BR", true},
    {"quad(side)", "FL FR SL SR", true},
    {"4.0", "FL FR FC BC", true},
    {"4.1", "FL FR FC LFE BC", true},
    {"5.0", "FL FR FC BL BR", true},
    {"5.0(side)", "FL FR FC SL SR", true},
    {"5.1", "FL FR FC LFE BL BR", true},
    {"5.1(side)", "FL FR FC LFE SL SR", true},
    {"6.0", "FL FR FC BC SL SR", true},
    {"hexagonal", "FL FR FC BL BR BC", true},
    {"6.1", "FL FR FC LFE BC SL SR", true},
    {"6.1(back)", "FL FR FC LFE BL BR BC", true},
    {"7.0", "FL FR FC BL BR SL SR", true},
    {"7.1", "FL FR FC LFE BL BR SL SR", true},
    {"quad+lfe", "FL FR LFE BL BR", false},
    {"surround", "FL FR FC BC", false},
    {"surround+lfe", "FL FR FC LFE BC", false},
};

}  // namespace

std::span<const layout> effect_layouts() { return kLayouts; }

std::span<const named_layout> named_layouts() { return kNamed; }

// The match is exact, case included. The result points into the static table, so it stays valid
// and must not be freed; nullptr means no such name.
const named_layout *find_named_layout(std::string_view name) {
    for (const auto &l : kNamed)
        if (name == l.name) return &l;
    return nullptr;
}

std::string named_layout_list() {
    std::string s;
    for (const auto &l : kNamed) {
        if (!s.empty()) s += ", ";
        s += l.name;
    }
    return s;
}

// 0 marks an unknown name, which route_channels() later rejects with its position.
uint32_t channel_bit(std::string_view name) {
    for (const auto &b : kBits)
        if (name == b.name) return b.bit;
    return 0;
}

std::vector<uint32_t> channel_bits(std::string_view names) {
    std::vector<uint32_t> bits;
    size_t pos = 0;
    while (pos < names.size()) {
        size_t end = names.find(' ', pos);
        if (end == std::string_view::npos) end = names.size();
        // Unknown names keep their place as 0, so indices still match the input channels. A
        // doubled space gives an empty name and so a 0 as well; a single trailing space adds
        // nothing.
        bits.push_back(channel_bit(names.substr(pos, end - pos)));
        pos = end + 1;
    }
    return bits;
}

std::vector<uint32_t> layout_bits(const named_layout &l) { return channel_bits(l.channels); }

// On an error, mask, count and order are left unfilled, so test the error first. An empty list
// gives mask 0 and count 0 without an error.
channel_route route_channels(std::span<const uint32_t> bits) {
    channel_route r;
    r.inputs = static_cast<int>(bits.size());
    if (bits.size() == 1 && bits[0] == ULO_VS_CH_FC) {
        r.mask = kMaskStereo;
        r.count = 2;
        return r;  // order {0, 0}
    }
    // At most one of each channel bit gets past the checks below.
    uint32_t mask = 0;
    uint32_t mapped[std::size(kBits)] = {};
    for (size_t i = 0; i < bits.size(); ++i) {
        // A value with two bits fails too: 0x3 & 0x2 is not 0. The message counts channels from 1,
        // failed from 0.
        if (bits[i] == 0 || (bits[i] & (bits[i] - 1)) != 0) {
            r.error = "channel " + std::to_string(i + 1) + " is none the effect has";
            r.fault = channel_fault::unknown;
            r.failed = static_cast<int>(i);
            return r;
        }
        if (mask & bits[i]) {
            r.error = std::string(channel_name(bits[i])) + " is given twice";
            r.fault = channel_fault::twice;
            r.failed = static_cast<int>(i);
            return r;
        }
        mask |= bits[i];
        mapped[i] = bits[i];
    }
    // Side channels stand in for the rear pair when there is no back pair.
    constexpr uint32_t side = ULO_VS_CH_SL | ULO_VS_CH_SR, back = ULO_VS_CH_BL | ULO_VS_CH_BR;
    // Even one back channel prevents the swap, since its bit could then be claimed by two inputs.
    if ((mask & side) == side && (mask & back) == 0) {
        mask = (mask & ~side) | back;
        for (size_t i = 0; i < bits.size(); ++i) {
            if (mapped[i] == ULO_VS_CH_SL) mapped[i] = ULO_VS_CH_BL;
            else if (mapped[i] == ULO_VS_CH_SR) mapped[i] = ULO_VS_CH_BR;
        }
    }
    r.mask = mask;
    // Takes the lowest bit first, so order follows the mask, not the input. FL FR FC BC SL SR
    // becomes mask 0x137 with order 0, 1, 2, 4, 5, 3: the sides, now BL and BR, come before BC.
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        const uint32_t bit = rest & (~rest + 1);
        for (size_t i = 0; i < bits.size(); ++i)
            if (mapped[i] == bit) r.order[r.count++] = static_cast<int>(i);
    }
    return r;
}

channel_route route_layout(const named_layout &l) { return route_channels(layout_bits(l)); }

std::string layout_name(uint32_t mask) {
    for (const auto &l : kLayouts)
        if (l.mask == mask) return l.name;
    // The longest text, 0x and eight digits with the terminator, takes 11 bytes.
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

// Names come out in ascending bit order, the same order in which route_channels() fills order.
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
