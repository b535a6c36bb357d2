// The pipeline's progress bar on standard error.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base.h"

namespace render {

// Progress bar on standard error, only when it is a terminal and the
// length is known.
class progress {
public:
    progress(bool on, int64_t total) : on_(on && total > 0 && isatty(STDERR_FILENO)), total_(total) {}
    void update(int64_t done) {
        if (!on_) return;
        const int pct = static_cast<int>(static_cast<double>(std::min(done, total_)) * 100.0 / static_cast<double>(total_));
        if (pct == last_) return;
        last_ = pct;
        constexpr int width = 40;
        const int fill = pct * width / 100;
        std::fprintf(stderr, "\r%s: [%.*s%*s] %3d%%", kProgram, fill,
                     "########################################", width - fill, "", pct);
        std::fflush(stderr);
    }
    void clear() {
        if (on_ && last_ >= 0) std::fprintf(stderr, "\r%*s\r", 60 + static_cast<int>(std::strlen(kProgram)), "");
        last_ = -1;
    }

private:
    bool on_;
    int64_t total_;
    int last_ = -1;
};

}  // namespace render
