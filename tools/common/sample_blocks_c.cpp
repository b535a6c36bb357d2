// The reference block conversions: the scalar conversions of samples.h,
// one element at a time.
#include <algorithm>

#include "sample_blocks.h"
#include "samples.h"

namespace ulo_front {

void words_from_floats_c(const float *x, int32_t *w, size_t n) {
    for (size_t i = 0; i < n; ++i) w[i] = word_from_float(x[i]);
}

void floats_from_words_c(const int32_t *w, float *y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = float_from_word(w[i]);
}

void add_floats_from_words_c(const int32_t *w, float *y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = y[i] + float_from_word(w[i]);
}

void words_from_s16_c(const int16_t *x, int32_t *w, size_t n) {
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<int32_t>(x[i]) * 65536;
}

void s16_from_words_c(const int32_t *w, int16_t *y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = s16_from_word(w[i]);
}

void add_s16_from_words_c(const int32_t *w, int16_t *y, size_t n) {
    for (size_t i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(std::clamp<int32_t>(int32_t{y[i]} + s16_from_word(w[i]), INT16_MIN, INT16_MAX));
}

void pack_words24_c(const int32_t *w, uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t u = static_cast<uint32_t>(w[i]);
        p[3 * i] = static_cast<uint8_t>(u >> 8);
        p[3 * i + 1] = static_cast<uint8_t>(u >> 16);
        p[3 * i + 2] = static_cast<uint8_t>(u >> 24);
    }
}

void unpack_words24(const uint8_t *p, int32_t *w, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t u = uint32_t{p[3 * i]} << 8 | uint32_t{p[3 * i + 1]} << 16 | uint32_t{p[3 * i + 2]} << 24;
        w[i] = static_cast<int32_t>(u);
    }
}

}  // namespace ulo_front
