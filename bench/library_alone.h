// What the two drivers of the Android effect library compare the adapter's
// cost with: the effect itself through the public library, on the record
// the Android effect builds and on words of the same kind of input.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/record.h"
#include "common/samples.h"
#include "ulo_vs.h"

namespace android_client {

// The effect's block, initialised with the record the Android effect builds
// for this input mask (headphone strategy, full strength, 48000 Hz); empty
// when the effect refuses the record.
inline std::vector<uint64_t> library_block(uint32_t mask) {
    ulo_front::record_request r;
    r.strategy = ULO_VS_STRATEGY_HEADPHONE;
    r.ch_mask = mask;
    r.sample_rate = 48000;
    const vs_info info = ulo_front::build_record(r).info;
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    std::vector<uint64_t> block((static_cast<size_t>(size) + 7) / 8);
    if (ulo_vs_init(block.data(), &info) != 0) block.clear();
    return block;
}

// The input of the library alone: n words of a sine at 0.3 of full scale.
inline std::vector<int32_t> library_input(size_t n) {
    std::vector<int32_t> in(n);
    for (size_t i = 0; i < in.size(); ++i) in[i] = ulo_front::word_from_float(0.3 * std::sin(0.01 * static_cast<double>(i)));
    return in;
}

}  // namespace android_client
