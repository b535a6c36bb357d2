#include "layouts.h"

#include <sndfile.h>

#include <cstdio>

#include "common/channels.h"
#include "ulo_vs.h"

namespace render {

namespace {
// The file position of each channel bit the effect has.
struct bit_position {
    uint32_t bit;
    int pos;
};
constexpr bit_position kPositions[] = {
    {ULO_VS_CH_FL, SF_CHANNEL_MAP_LEFT},        {ULO_VS_CH_FR, SF_CHANNEL_MAP_RIGHT},
    {ULO_VS_CH_FC, SF_CHANNEL_MAP_CENTER},      {ULO_VS_CH_LFE, SF_CHANNEL_MAP_LFE},
    {ULO_VS_CH_BL, SF_CHANNEL_MAP_REAR_LEFT},   {ULO_VS_CH_BR, SF_CHANNEL_MAP_REAR_RIGHT},
    {ULO_VS_CH_BC, SF_CHANNEL_MAP_REAR_CENTER}, {ULO_VS_CH_SL, SF_CHANNEL_MAP_SIDE_LEFT},
    {ULO_VS_CH_SR, SF_CHANNEL_MAP_SIDE_RIGHT},
};
}  // namespace

// The lists come from the tool's own tables, whose names are all known.
std::vector<int> positions_of(std::string_view names) {
    std::vector<int> out;
    for (const uint32_t bit : ulo_front::channel_bits(names))
        for (const auto &p : kPositions)
            if (p.bit == bit) out.push_back(p.pos);
    return out;
}

std::optional<std::vector<int>> positions_for_name(const std::string &name) {
    if (const ulo_front::named_layout *l = ulo_front::find_named_layout(name)) return positions_of(l->channels);
    return std::nullopt;
}

std::optional<std::vector<int>> positions_for_count(int channels) {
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
        if (static_cast<int>(positions_of(l.channels).size()) == channels) out.push_back(l.name);
    return out;
}

std::optional<std::vector<int>> vorbis_positions(int channels) {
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

namespace {
// The mask bit for one libsndfile channel position, 0 if the effect has none.
uint32_t bit_for_position(int pos) {
    switch (pos) {
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT: return ULO_VS_CH_FL;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT: return ULO_VS_CH_FR;
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return ULO_VS_CH_FC;
        case SF_CHANNEL_MAP_LFE: return ULO_VS_CH_LFE;
        case SF_CHANNEL_MAP_REAR_LEFT: return ULO_VS_CH_BL;
        case SF_CHANNEL_MAP_REAR_RIGHT: return ULO_VS_CH_BR;
        case SF_CHANNEL_MAP_REAR_CENTER: return ULO_VS_CH_BC;
        case SF_CHANNEL_MAP_SIDE_LEFT: return ULO_VS_CH_SL;
        case SF_CHANNEL_MAP_SIDE_RIGHT: return ULO_VS_CH_SR;
        default: return 0;
    }
}

const char *position_name(int pos) {
    switch (pos) {
        case SF_CHANNEL_MAP_MONO: return "mono";
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return "front left of centre";
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return "front right of centre";
        case SF_CHANNEL_MAP_TOP_CENTER:
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
        case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
        case SF_CHANNEL_MAP_TOP_REAR_LEFT:
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
        case SF_CHANNEL_MAP_TOP_REAR_CENTER: return "height";
        case SF_CHANNEL_MAP_AMBISONIC_B_W:
        case SF_CHANNEL_MAP_AMBISONIC_B_X:
        case SF_CHANNEL_MAP_AMBISONIC_B_Y:
        case SF_CHANNEL_MAP_AMBISONIC_B_Z: return "ambisonic";
        default: return "unknown";
    }
}
}  // namespace

mapped_layout map_channels(const std::vector<int> &file_map) {
    mapped_layout r;
    if (file_map.size() == 1 &&
        (file_map[0] == SF_CHANNEL_MAP_MONO || file_map[0] == SF_CHANNEL_MAP_CENTER ||
         file_map[0] == SF_CHANNEL_MAP_FRONT_CENTER)) {
        r.mask = ULO_VS_CH_FL | ULO_VS_CH_FR;
        r.order = {0, 0};
        return r;
    }
    std::vector<uint32_t> bits(file_map.size());
    for (size_t i = 0; i < file_map.size(); ++i) {
        const uint32_t b = bit_for_position(file_map[i]);
        if (b == 0) {
            r.error = std::string("its channel map has a ") + position_name(file_map[i]) +
                      " channel (channel " + std::to_string(i + 1) + ")";
            return r;
        }
        if (r.mask & b) {
            r.error = std::string("its channel map names ") + ulo_front::channel_names(b) + " twice";
            return r;
        }
        r.mask |= b;
        bits[i] = b;
    }
    // The side pair's stand-in for the rear pair and the order come from the
    // front-end layer, as for every front-end.
    const ulo_front::channel_route route = ulo_front::route_channels(bits);
    r.mask = route.mask;
    r.order.assign(route.order, route.order + route.count);
    return r;
}

}  // namespace render
