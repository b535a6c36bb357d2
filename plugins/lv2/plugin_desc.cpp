#include "plugin_desc.h"

#include <cstdlib>

namespace ulo_lv2 {

namespace {

constexpr channel_port kChannels[] = {
    {ULO_VS_CH_FL, "in_fl", "Front left", "left"},
    {ULO_VS_CH_FR, "in_fr", "Front right", "right"},
    {ULO_VS_CH_FC, "in_fc", "Front centre", "center"},
    {ULO_VS_CH_LFE, "in_lfe", "LFE", "lowFrequencyEffects"},
    {ULO_VS_CH_BL, "in_bl", "Back left", "rearLeft"},
    {ULO_VS_CH_BR, "in_br", "Back right", "rearRight"},
    {ULO_VS_CH_BC, "in_bc", "Back centre", "rearCenter"},
    {ULO_VS_CH_SL, "in_sl", "Side left", "sideLeft"},
    {ULO_VS_CH_SR, "in_sr", "Side right", "sideRight"},
};

bool effect_takes(uint32_t mask) {
    for (const auto &l : ulo_front::effect_layouts())
        if (l.mask == mask) return true;
    return false;
}

}  // namespace

const channel_port &port_for_channel(uint32_t bit) {
    for (const auto &c : kChannels)
        if (c.bit == bit) return c;
    std::abort();  // the table names no other channels
}

const std::vector<plugin_desc> &plugins() {
    static const std::vector<plugin_desc> all = [] {
        std::vector<plugin_desc> v;
        for (const auto &l : ulo_front::named_layouts()) {
            if (!l.ffmpeg) continue;
            plugin_desc p;
            p.id = p.label = l.name;
            p.route = ulo_front::route_layout(l);
            if (!p.route.error.empty() || !effect_takes(p.route.mask)) continue;
            p.mask = p.route.mask;
            for (const uint32_t bit : ulo_front::layout_bits(l)) p.inputs.push_back(&port_for_channel(bit));
            // The standard groups list their channels in an order of their
            // own; only these two match ffmpeg's.
            if (p.id == "mono") p.group = "MonoGroup";
            if (p.id == "stereo") p.group = "StereoGroup";
            v.push_back(std::move(p));
        }
        return v;
    }();
    return all;
}

}  // namespace ulo_lv2
