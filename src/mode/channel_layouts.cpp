// channel_layouts.cpp - the accepted channel masks. (The table holds no
// pointers, so it stays in read-only data without relocations.)
#include "mode/channel_layouts.h"

namespace ulo {

namespace {

// Multichannel masks with the LFE bit set; ascending bit order is the
// order of the channels within an interleaved frame.
constexpr channel_layout kLayouts[] = {
    {kStereoMask, input_layout::stereo},     // FL FR
    {0x3bu, input_layout::quad},             // FL FR (LFE) BL BR
    {0x10fu, input_layout::surround},        // FL FR FC (LFE) BC
    {0x3fu, input_layout::five_one},         // FL FR FC (LFE) BL BR
    {0x13fu, input_layout::six_one},         // FL FR FC (LFE) BL BR BC
    {0x63fu, input_layout::seven_one},       // FL FR FC (LFE) BL BR SL SR
};

}  // namespace

const channel_layout *layout_for_mask(uint32_t ch_mask) {
    if (ch_mask == kStereoMask) return &kLayouts[0];
    for (const channel_layout &l : kLayouts)
        if (l.layout != input_layout::stereo && (ch_mask | kMaskLfe) == l.mask) return &l;
    return nullptr;
}

}  // namespace ulo
