#include "layouts.h"

#include <sndfile.h>

#include "common/channels.h"
#include "ulo_vs.h"

namespace render {

namespace {

// Every place a container names a channel by: its libsndfile position, its
// bit in a WAVE channel mask (-1: a position no mask has), and the effect's
// channel there, or 0 and the kind of place the effect has none for.
struct place {
    int position;
    int wave_bit;
    uint32_t bit;
    const char *kind;
};
constexpr place kPlaces[] = {
    {SF_CHANNEL_MAP_LEFT, 0, ULO_VS_CH_FL, ""},
    {SF_CHANNEL_MAP_RIGHT, 1, ULO_VS_CH_FR, ""},
    {SF_CHANNEL_MAP_CENTER, 2, ULO_VS_CH_FC, ""},
    {SF_CHANNEL_MAP_LFE, 3, ULO_VS_CH_LFE, ""},
    {SF_CHANNEL_MAP_REAR_LEFT, 4, ULO_VS_CH_BL, ""},
    {SF_CHANNEL_MAP_REAR_RIGHT, 5, ULO_VS_CH_BR, ""},
    {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, 6, 0, "front left of centre"},
    {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, 7, 0, "front right of centre"},
    {SF_CHANNEL_MAP_REAR_CENTER, 8, ULO_VS_CH_BC, ""},
    {SF_CHANNEL_MAP_SIDE_LEFT, 9, ULO_VS_CH_SL, ""},
    {SF_CHANNEL_MAP_SIDE_RIGHT, 10, ULO_VS_CH_SR, ""},
    {SF_CHANNEL_MAP_TOP_CENTER, 11, 0, "height"},
    {SF_CHANNEL_MAP_TOP_FRONT_LEFT, 12, 0, "height"},
    {SF_CHANNEL_MAP_TOP_FRONT_CENTER, 13, 0, "height"},
    {SF_CHANNEL_MAP_TOP_FRONT_RIGHT, 14, 0, "height"},
    {SF_CHANNEL_MAP_TOP_REAR_LEFT, 15, 0, "height"},
    {SF_CHANNEL_MAP_TOP_REAR_CENTER, 16, 0, "height"},
    {SF_CHANNEL_MAP_TOP_REAR_RIGHT, 17, 0, "height"},
    {SF_CHANNEL_MAP_FRONT_LEFT, -1, ULO_VS_CH_FL, ""},
    {SF_CHANNEL_MAP_FRONT_RIGHT, -1, ULO_VS_CH_FR, ""},
    {SF_CHANNEL_MAP_FRONT_CENTER, -1, ULO_VS_CH_FC, ""},
    {SF_CHANNEL_MAP_MONO, -1, 0, "mono"},
    {SF_CHANNEL_MAP_AMBISONIC_B_W, -1, 0, "ambisonic"},
    {SF_CHANNEL_MAP_AMBISONIC_B_X, -1, 0, "ambisonic"},
    {SF_CHANNEL_MAP_AMBISONIC_B_Y, -1, 0, "ambisonic"},
    {SF_CHANNEL_MAP_AMBISONIC_B_Z, -1, 0, "ambisonic"},
};

channel_position at(const place &p) { return {p.bit, p.kind}; }

}  // namespace

int sndfile_position(uint32_t bit) {
    for (const place &p : kPlaces)
        if (p.bit == bit) return p.position;
    return SF_CHANNEL_MAP_INVALID;
}

// The lists come from the tool's own tables, whose names are all known.
channel_positions positions_of(std::string_view names) {
    channel_positions out;
    for (const uint32_t bit : ulo_front::channel_bits(names)) out.push_back({bit, bit ? "" : "unknown"});
    return out;
}

std::optional<channel_positions> positions_for_name(const std::string &name) {
    if (const ulo_front::named_layout *l = ulo_front::find_named_layout(name)) return positions_of(l->channels);
    return std::nullopt;
}

std::optional<channel_positions> positions_for_count(int channels) {
    switch (channels) {
        case 1: return positions_of("FC");
        case 2: return positions_of("FL FR");
        case 6: return positions_of("FL FR FC LFE BL BR");
        case 8: return positions_of("FL FR FC LFE BL BR SL SR");
        default: return std::nullopt;
    }
}

std::vector<std::string> input_layouts_with(int channels) {
    std::vector<std::string> out;
    for (const auto &l : ulo_front::named_layouts())
        if (static_cast<int>(ulo_front::layout_bits(l).size()) == channels) out.push_back(l.name);
    return out;
}

std::optional<channel_positions> vorbis_positions(int channels) {
    switch (channels) {
        case 1: return positions_of("FC");
        case 2: return positions_of("FL FR");
        case 3: return positions_of("FL FC FR");
        case 4: return positions_of("FL FR BL BR");
        case 5: return positions_of("FL FC FR BL BR");
        case 6: return positions_of("FL FC FR BL BR LFE");
        case 7: return positions_of("FL FC FR SL SR BC LFE");
        case 8: return positions_of("FL FC FR SL SR BL BR LFE");
        default: return std::nullopt;
    }
}

channel_positions positions_for_sndfile_map(std::span<const int> map) {
    channel_positions out;
    for (const int position : map) {
        channel_position c;
        for (const place &p : kPlaces)
            if (p.position == position) {
                c = at(p);
                break;
            }
        out.push_back(c);
    }
    if (map.size() == 1 && map[0] == SF_CHANNEL_MAP_MONO) out[0] = {ULO_VS_CH_FC, ""};
    return out;
}

channel_positions positions_for_mask(uint64_t mask, int channels) {
    channel_positions out;
    for (int bit = 0; bit < 64 && static_cast<int>(out.size()) < channels; ++bit) {
        if (!(mask >> bit & 1)) continue;
        channel_position c;
        for (const place &p : kPlaces)
            if (p.wave_bit == bit) c = at(p);
        out.push_back(c);
    }
    out.resize(static_cast<size_t>(channels < 0 ? 0 : channels));
    return out;
}

std::vector<uint32_t> position_bits(const channel_positions &positions) {
    std::vector<uint32_t> bits;
    for (const channel_position &p : positions) bits.push_back(p.bit);
    return bits;
}

mapped_layout map_channels(const channel_positions &positions) {
    mapped_layout r;
    const std::vector<uint32_t> bits = position_bits(positions);
    const ulo_front::channel_route route = ulo_front::route_channels(bits);
    const size_t failed = static_cast<size_t>(route.failed);
    switch (route.fault) {
        case ulo_front::channel_fault::unknown:
            r.error = std::string("its channel map has a ") + positions[failed].kind + " channel (channel " +
                      std::to_string(failed + 1) + ")";
            return r;
        case ulo_front::channel_fault::twice:
            r.error = std::string("its channel map names ") + ulo_front::channel_name(bits[failed]) + " twice";
            return r;
        case ulo_front::channel_fault::none: break;
    }
    r.mask = route.mask;
    r.order.assign(route.order, route.order + route.count);
    return r;
}

}  // namespace render
