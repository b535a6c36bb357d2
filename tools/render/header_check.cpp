#include "header_check.h"

#include <algorithm>

#include "formats/container.h"

namespace render {

header_facts examine_header(const byte_reader &f) {
    header_facts facts;
    if (const input_container &c = container_for(f); c.examine) c.examine(f, facts);
    // Where all of the bytes are there to see, a header sent again ends the
    // audio.
    if (!facts.trailer.empty() && facts.audio_at && f.size() < (uint64_t{1} << 62)) {
        const uint64_t end = f.size();
        const uint64_t from = std::max(*facts.audio_at, end > kTrailerSearch ? end - kTrailerSearch : 0);
        const size_t at = f.at(from, end - from).find(facts.trailer);
        if (at != std::string::npos) facts.audio_end = from + at;
    }
    return facts;
}

}  // namespace render
