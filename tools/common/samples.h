// Sample conversions between a front-end's samples and the effect's words
// (signed 32-bit, the signal in the top 24 bits), and the plain stereo
// down-mix a front-end plays where the effect is switched off.
#pragma once

#include <cstdint>

namespace ulo_front {

// Full scale of a word: a float sample x stands for the word x * 2^31.
inline constexpr double kWordScale = 2147483648.0;

// A float sample (full scale -1 to 1) to a word whose top `bits` bits
// (8, 16, 24 or 32) carry it: rounded to the nearest step of that width
// (ties to even), clamped to -1 .. 1 - one step. NaN gives 0; infinities
// clamp. `clamped` tells whether the value lay outside the range.
int32_t word_at_width(double x, int bits, bool &clamped);

// The same for the effect's input: 24 bits.
int32_t word_from_float(double x, bool &clamped);
int32_t word_from_float(double x);

// A word as a sample: the word divided by 2^31, exact.
inline double sample_from_word(int32_t w) { return static_cast<double>(w) / kWordScale; }

// A word as a float sample. Exact for words whose low 8 bits are zero (the
// effect's output outside a fade); others are rounded to float's 24-bit
// precision (an error below 2^-25 of full scale).
inline float float_from_word(int32_t w) { return static_cast<float>(sample_from_word(w)); }

// A word as a 16-bit sample: word_at_width(sample_from_word(w), 16) / 2^16,
// that is w / 2^16 rounded to nearest (ties to even), clamped to 32767.
int16_t s16_from_word(int32_t w);

// A Q15 gain scaled by db decibels, rounded to the nearest step and
// clamped to 0 .. 32767 (the sign of a negative gain is kept, its size
// clamped to 32767).
int16_t q15_scaled(int16_t gain, double db);

// The plain stereo down-mix of one interleaved frame of the layout `mask`
// (channels in ascending bit order): stereo passes unchanged; otherwise
// left = FL + 0.7071 FC + 0.7071 (BL or SL) + 0.5 BC and its mirror for the
// right, the LFE left out, and the whole scaled so that the gains of each
// side add up to 1 (full-scale input in every channel stays within full
// scale). Integer arithmetic, rounded to the nearest step.
class downmix {
public:
    explicit downmix(uint32_t mask);
    void frame(const int32_t *in, int32_t &left, int32_t &right) const;
    int channels() const { return channels_; }

private:
    int channels_;
    bool stereo_;
    int32_t left_q30_[8];   // gain of each input channel into the left output
    int32_t right_q30_[8];
};

}  // namespace ulo_front
