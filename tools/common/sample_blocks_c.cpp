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

}  // namespace ulo_front
