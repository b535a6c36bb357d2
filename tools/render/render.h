// The rendering job: one input file through the effect into one stereo
// output file, and the demonstration that makes its own input.
#pragma once

#include "options.h"

namespace render {

// Renders opt.in to opt.out (or, with --print-config and no OUT, only
// validates and prints the settings). Reports every failure as one line on
// standard error. Returns the exit status: 0, 1 or 2.
int run_render(const options &opt);

// --demo: writes a 7.1 and a stereo channel-identification clip into
// opt.demo_dir and renders them for headphones and for loudspeakers.
int run_demo(const options &opt);

// Writes the identification clip for `mask` (stereo or 7.1) at 48000 Hz,
// 24-bit WAV: one tone burst per channel, in channel order. Returns an
// empty string on success, the reason otherwise.
std::string write_ident_clip(const std::string &path, uint32_t mask);

}  // namespace render
