// Helpers for the renderer tests: a scratch folder per test, audio files
// written and read with libsndfile, and a way to run the built program.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

struct run_result {
    int status = -1;         // exit status, or 128 + the signal's number
    int signal = 0;          // the signal that ended the program; 0 if it exited
    bool timed_out = false;  // killed for running past its time limit
    std::string out;         // standard output
    std::string err;         // standard error
};

// Runs the renderer with these arguments (no shell); standard error is a
// file, not a terminal, unless on_terminal is set, in which case both
// streams go to a pseudo-terminal and everything lands in `err`.
run_result run_tool(const std::vector<std::string> &args, bool on_terminal = false);

// Runs the renderer, sends it `sig` as soon as a hidden (temporary) file
// shows up in watch_dir, and waits for it.
run_result run_tool_interrupted(const std::vector<std::string> &args, const std::string &watch_dir,
                                int sig = 15 /* SIGTERM */);

// Runs the renderer with `input` on standard input and standard output, both
// pipes (not seekable); `out` holds the bytes it wrote there. A run past
// `seconds` is killed (SIGKILL) and marked timed_out.
run_result run_tool_piped(const std::vector<std::string> &args, const std::string &input, int seconds = 120);

// Runs the renderer with `input` written to standard input (a pipe) that
// then stays open without more bytes; after `after_ms` sends `sig` and waits
// up to 10 s (then SIGKILL, timed_out). seconds_to_end is the time from the
// signal to the program's end. A program that ends before `after_ms` gets
// no signal (signalled false). fsize > 0: its file size limit (ulimit -f).
run_result run_tool_stalled(const std::vector<std::string> &args, const std::string &input, int sig, int after_ms,
                            double &seconds_to_end, long fsize = 0, bool *signalled = nullptr);

// Runs the renderer under a file size limit of `bytes` (ulimit -f).
run_result run_tool_limited(const std::vector<std::string> &args, long bytes);

// Runs the renderer under a limit of `descriptors` open files (ulimit -n).
run_result run_tool_fd_limited(const std::vector<std::string> &args, long descriptors);

// Runs the renderer like run_tool, but kills it with SIGKILL if it is still
// running after `seconds`.
run_result run_tool_within(const std::vector<std::string> &args, int seconds);

// A fresh, empty folder for one test.
std::string scratch_dir(const std::string &name);

// The names in a folder, sorted; hidden ones included.
std::vector<std::string> list_dir(const std::string &dir);

struct audio {
    int rate = 48000;
    int channels = 2;
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    std::vector<int> channel_map;  // empty: none written
    std::vector<int32_t> words;    // interleaved 32-bit words (top bits carry the signal)
    int64_t frames() const { return static_cast<int64_t>(words.size()) / channels; }
};

// Writes words with sf_writef_int (or, for float files, the words / 2^31).
void write_audio(const std::string &path, const audio &a);

// Reads a file back; words as sf_readf_int gives them (float files: the
// samples times 2^31, rounded). `format` and `rate` are the file's.
audio read_audio(const std::string &path);

// Deterministic noise of 24-bit words (low 8 bits zero) at the given peak
// fraction of full scale, different for every seed.
std::vector<int32_t> noise_words(int64_t count, double peak, uint32_t seed);

// Integrated loudness (LUFS) and the largest true peak over the channels
// (dBTP), as libebur128 measures them, of interleaved words. Six channels
// take libebur128's own 5.1 weights (the surround pair +1.5 dB, the LFE not
// counted); eight are 7.1, FL FR FC LFE BL BR SL SR (the side pair +1.5 dB,
// the back pair as the front one).
struct loudness {
    double integrated = 0, true_peak_db = 0;
};
loudness measure_loudness(const std::vector<int32_t> &words, int channels, int rate);
inline loudness measure_loudness(const audio &a) { return measure_loudness(a.words, a.channels, a.rate); }

bool exists(const std::string &path);
void write_text(const std::string &path, const std::string &text);  // any bytes
std::string read_bytes(const std::string &path);

}  // namespace tooltest
