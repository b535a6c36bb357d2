// The cues of a written table, as orbisphonic-response measures them: the
// arrays are read back from the fragment the generator writes, each pair
// run as the effect's binaural filter does (near ear = sum - difference,
// far ear = sum + difference, element j at a delay of 2j samples), and
// the ears analysed by the one cue meter of the tools (common/cues).
#pragma once

namespace hrtf_gen {

// Writes, for both rates, both modes and both pairs, the figures of the
// table in `table_path` to `csv_path`; 0, or 1 after a message on standard
// error.
int write_table_cues(const char *table_path, const char *csv_path);

}  // namespace hrtf_gen
