#include "measure.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fcntl.h>

namespace response {

namespace {

constexpr int64_t kBlock = 256;
// Output words at the effect's 24-bit limits: the saturated value shifted left by 8.
constexpr int32_t kLimitPos = 0x7fffff00;
constexpr int32_t kLimitNeg = INT32_MIN;

// Standard output goes nowhere while one of these lives: the effect prints
// an informational line at every initialisation, and the tool's own
// standard output carries its summary. (The record was checked before, so
// the effect has no refusal to report.)
class quiet_stdout {
public:
    quiet_stdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
        if (null >= 0) close(null);
    }
    ~quiet_stdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    quiet_stdout(const quiet_stdout &) = delete;
    quiet_stdout &operator=(const quiet_stdout &) = delete;

private:
    int saved_ = -1;
};

// Impulse height for a level: a multiple of 256, since the effect reads the
// top 24 bits of each host sample.
int32_t impulse_height(double level_dbfs) {
    const double v = std::ldexp(1.0, 31) * std::pow(10.0, level_dbfs / 20.0);
    const double steps = std::max(1.0, std::floor(v / 256.0));
    return static_cast<int32_t>(std::min(steps, 8388607.0) * 256.0);
}

// One source (the effect's channels whose bits `fed` holds, in frame order)
// at one level. Returns false with a reason in error, or sets clipped when
// an output reached the limits.
bool run_once(const vs_info &info, int32_t mode, uint32_t fed, int64_t frames, int32_t height,
              ear_responses &out, bool &clipped, std::string &error) {
    int32_t mem_size = 0, temp_size = 0;
    ulo_vs_get_memsize(&mem_size, &temp_size);
    std::vector<uint64_t> block((static_cast<size_t>(mem_size) + 7) / 8);
    void *h = block.data();
    int32_t rc = 0;
    {
        quiet_stdout q;
        rc = ulo_vs_init(h, &info);
        if (rc == 0 && mode != 0) rc = ulo_vs_set_mode(h, mode);
    }
    if (rc != 0) {
        error = "the effect refused the settings";
        return false;
    }
    const int ch = std::popcount(info.ch_mask);
    std::vector<int32_t> in(static_cast<size_t>(kBlock * ch), 0);
    std::vector<int32_t> o(static_cast<size_t>(kBlock * 2));
    out.left.assign(static_cast<size_t>(frames), 0.0);
    out.right.assign(static_cast<size_t>(frames), 0.0);
    clipped = false;
    for (int64_t pos = 0; pos < frames; pos += kBlock) {
        const int64_t n = std::min(kBlock, frames - pos);
        std::fill(in.begin(), in.end(), 0);
        for (int c = 0; c < ch && pos == 0; ++c)
            if (fed & (1u << c)) in[static_cast<size_t>(c)] = height;
        if (ulo_vs_process(h, in.data(), o.data(), static_cast<int32_t>(n * ch)) != 0) {
            error = "the effect refused to process a block";
            return false;
        }
        for (int64_t i = 0; i < n; ++i) {
            const int32_t l = o[static_cast<size_t>(2 * i)], r = o[static_cast<size_t>(2 * i + 1)];
            clipped = clipped || l == kLimitPos || l == kLimitNeg || r == kLimitPos || r == kLimitNeg;
            out.left[static_cast<size_t>(pos + i)] = static_cast<double>(l) / height;
            out.right[static_cast<size_t>(pos + i)] = static_cast<double>(r) / height;
        }
    }
    return true;
}

}  // namespace

measurement measure(const vs_info &info, int32_t mode, int64_t frames, double level_dbfs, double min_level_dbfs,
                    std::vector<uint32_t> sources) {
    measurement m;
    m.level_dbfs = level_dbfs;
    if (sources.empty())
        for (int c = 0; c < std::popcount(info.ch_mask); ++c) sources.push_back(1u << c);
    const int ch = static_cast<int>(sources.size());
    for (int c = 0; c < ch; ++c) {
        ear_responses e;
        for (double level = m.level_dbfs;; level -= 12.0) {
            bool clipped = false;
            if (!run_once(info, mode, sources[static_cast<size_t>(c)], frames, impulse_height(level), e, clipped, m.error))
                return m;
            if (!clipped) {
                if (level < m.level_dbfs) {
                    // Keep one level for all channels: measure the earlier ones again.
                    m.level_dbfs = level;
                    m.channels.clear();
                    c = -1;
                }
                break;
            }
            if (level - 12.0 < min_level_dbfs) {
                m.error = "the response reaches the effect's output limit even with an impulse at " +
                          std::to_string(static_cast<int>(level)) + " dBFS";
                return m;
            }
        }
        if (c >= 0) m.channels.push_back(std::move(e));
    }
    return m;
}

}  // namespace response
