// Helpers for the plugin tests in real hosts: running programs (in the
// foreground or in the background, with extra environment), and sound files
// written and read with libsndfile as floating-point samples.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

struct result {
    int status = -1;  // exit status, or 128 + signal
    bool timed_out = false;
    std::string out, err;
};

// Runs argv[0] (looked up in PATH) with the test's environment plus `env`
// ("NAME=value" entries, which replace variables of the same name).
result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}, int seconds = 120);

class background {
public:
    background(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    ~background();  // SIGKILL if still running
    background(const background &) = delete;
    background &operator=(const background &) = delete;
    // Sends sig (unless 0) and waits at most `seconds`; SIGKILL after that.
    result stop(int sig, int seconds = 20);
    // Waits for the program to end by itself, at most `seconds`.
    result wait(int seconds);
    bool running();
    // What the program has written to its standard error so far.
    std::string err_so_far() const;

private:
    result finish(int st, bool timed_out);
    pid_t pid_ = -1;
    std::string out_, err_;
};

bool on_path(const std::string &program);

// A fresh, empty folder for one test, under ULO_TEST_TMPDIR.
std::string scratch_dir(const std::string &name);
void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);

struct sound {
    int rate = 48000;
    int channels = 2;
    std::vector<double> s;  // interleaved, full scale -1..1
    int64_t frames() const { return static_cast<int64_t>(s.size()) / channels; }
};

// Writes a WAV (format: libsndfile's subtype, e.g. SF_FORMAT_FLOAT) with the
// channel map (libsndfile SF_CHANNEL_MAP_* values) in its channel mask.
void write_wav(const std::string &path, const sound &a, int subtype, const std::vector<int> &channel_map);
sound read_sound(const std::string &path);

// Deterministic noise, a different sequence per channel, with peak `peak`.
sound noise(int channels, int rate, int64_t frames, double peak, uint32_t seed);

// The largest difference between two equally long runs of samples.
double largest_difference(const std::vector<double> &a, size_t a_from, const std::vector<double> &b, size_t b_from,
                          size_t count);
// The largest step between successive frames of any channel.
double largest_step(const sound &a, int64_t from = 0, int64_t to = -1);
double peak(const sound &a);

}  // namespace hosttest
