/*
 * Runs the renderer as a child process and gives the tests what it wrote, how it ended and whether
 * it ran out of time. Every run builds its arguments with argv_for and turns the wait status into
 * a result with set_status. Runs without special input go through run_with_files, which collects
 * output in temporary files, while the piped, stalled and terminal runs fork on their own because
 * they must control standard input or the terminal. The rest makes the inputs and reads the
 * results: seeded noise, audio files through libsndfile, raw bytes, scratch folders and loudness
 * through libebur128.
 */
#include "tool_harness.h"

#include <dirent.h>
#include <ebur128.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tooltest {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// must tell them apart has to check exists() first.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The pointers lead into the strings of `keep`, so `keep` must stay alive and unchanged until
// execv. They are taken only after all strings are in place, since a growing vector moves its
// strings. The closing null is the end mark execv needs.
std::vector<char *> argv_for(const std::vector<std::string> &args, std::vector<std::string> &keep) {
    keep.clear();
    keep.push_back(ULO_RENDER_PATH);
    keep.insert(keep.end(), args.begin(), args.end());
    std::vector<char *> v;
    for (auto &s : keep) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

// The folder is wiped before it is made again, so leftovers of an earlier run cannot satisfy a
// test. Two tests with the same name would delete each other's files. ULO_TEST_TMPDIR, when set,
// replaces the system's temporary folder as the root.
std::string scratch_dir(const std::string &name) {
    const char *base = std::getenv("ULO_TEST_TMPDIR");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "ulo_tool_tests";
    std::filesystem::path dir = root / ("tool-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting lets tests compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
// A program that catches a signal and exits by itself counts as exited: signal stays 0 and status
// is its own code. One that SIGTERM (15) kills gets signal 15 and status 143.
void set_status(run_result &r, int st) {
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + r.signal;
}

// seconds > 0: SIGKILL once that long has passed; fsize > 0: the child's
// file size limit; nofile > 0: its limit of open descriptors.
run_result run_with_files(const std::vector<std::string> &args, const std::string &watch_dir, int seconds = 0,
                          int sig = SIGTERM, long fsize = 0, long nofile = 0) {
    std::vector<std::string> keep;
    std::vector<char *> argv = argv_for(args, keep);
    run_result r;
    // mkstemp writes the final name over the X's, so these must be writable arrays. With files in
    // place of pipes, the parent can simply wait for the child without draining its output
    // meanwhile.
    char out_name[] = "/tmp/ulo_tool_out.XXXXXX";
    char err_name[] = "/tmp/ulo_tool_err.XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // Limits are set between fork and execv, so they bind the renderer and not the test
        // process. The size limit also covers the child's standard output and error here, as both
        // are regular files.
        if (fsize > 0) {
            const rlimit lim{static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        // Descriptors the child already holds count too: 0 to 2, and out_fd and err_fd, which stay
        // open across execv.
        if (nofile > 0) {
            const rlimit lim{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied
        // from the test process, and 127 then shows up as the status.
        _exit(127);
    }
    if (!watch_dir.empty()) {
        bool seen = false;
        // Looks for a name starting with a dot up to 20000 times, 0.5 ms apart, so for 10 s or a
        // little more. The signal goes out afterwards even if no such name appeared. A child that
        // has already ended is not yet reaped, so its pid still belongs to it.
        for (int i = 0; i < 20000 && !seen; ++i) {
            for (const auto &name : list_dir(watch_dir)) seen = seen || name[0] == '.';
            if (!seen) usleep(500);
        }
        kill(pid, sig);
    }
    int st = 0;
    if (seconds > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // waitpid has no time limit of its own, so it is polled each millisecond. After the
        // SIGKILL a blocking waitpid fills `st`, and the result has status 137 (128 + 9).
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                r.timed_out = true;
                waitpid(pid, &st, 0);
                break;
            }
            usleep(1000);
        }
    } else {
        waitpid(pid, &st, 0);
    }
    close(out_fd);
    close(err_fd);
    r.out = slurp(out_name);
    r.err = slurp(err_name);
    unlink(out_name);
    unlink(err_name);
    set_status(r, st);
    return r;
}
}  // namespace

run_result run_tool_interrupted(const std::vector<std::string> &args, const std::string &watch_dir, int sig) {
    return run_with_files(args, watch_dir, 0, sig);
}

run_result run_tool_limited(const std::vector<std::string> &args, long bytes) {
    return run_with_files(args, "", 0, SIGTERM, bytes);
}

run_result run_tool_fd_limited(const std::vector<std::string> &args, long descriptors) {
    return run_with_files(args, "", 0, SIGTERM, 0, descriptors);
}

run_result run_tool_piped(const std::vector<std::string> &args, const std::string &input, int seconds) {
    std::vector<std::string> keep;
    std::vector<char *> argv = argv_for(args, keep);
    run_result r;
    int in_p[2], out_p[2], err_p[2];
    if (pipe(in_p) != 0 || pipe(out_p) != 0 || pipe(err_p) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_p[0], STDIN_FILENO);
        dup2(out_p[1], STDOUT_FILENO);
        dup2(err_p[1], STDERR_FILENO);
        // The child must drop its own copy of the input's write end, or its standard input would
        // never reach an end.
        for (int fd : {in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1]}) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the child's ends closed here, the child's exit leaves no writer on the output pipes,
    // and the reads below see their end.
    close(in_p[0]);
    close(out_p[1]);
    close(err_p[1]);
    // A program that refuses its input early leaves a pipe without a reader. Ignoring SIGPIPE
    // makes write fail instead of ending the test process; the setting stays in force for the
    // whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t sent = 0;
    int to_child = in_p[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out_open || err_open) {
        // poll skips entries with a negative descriptor and clears their revents, which is how
        // finished pipes, and to_child once it is -1, drop out. The loop runs until both output
        // pipes have ended, not until the input is sent.
        pollfd fds[3] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 3, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        // Any event counts, not just POLLIN: a hangup without data must still lead to the read
        // that returns 0 and closes this side.
        if (fds[0].revents) {
            const ssize_t n = read(out_p[0], buf, sizeof buf);
            if (n <= 0) out_open = false;
            else r.out.append(buf, static_cast<size_t>(n));
        }
        if (fds[1].revents) {
            const ssize_t n = read(err_p[0], buf, sizeof buf);
            if (n <= 0) err_open = false;
            else r.err.append(buf, static_cast<size_t>(n));
        }
        if (to_child >= 0 && fds[2].revents) {
            // An event without POLLOUT means the reader is gone and is handled like a failed
            // write. The unsent input is dropped without an error, since the program's status and
            // message tell the test what happened.
            const ssize_t n = (fds[2].revents & POLLOUT) ? write(to_child, input.data() + sent, std::min<size_t>(input.size() - sent, 65536)) : -1;
            if (n > 0) sent += static_cast<size_t>(n);
            if (n <= 0 || sent == input.size()) {
                // Closing the write end is what tells the program that its input is complete.
                close(to_child);
                to_child = -1;
            }
        }
    }
    if (to_child >= 0) close(to_child);
    close(out_p[0]);
    close(err_p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    set_status(r, st);
    return r;
}

// Standard output is not captured, so `out` stays empty.
run_result run_tool_stalled(const std::vector<std::string> &args, const std::string &input, int sig, int after_ms,
                            double &seconds_to_end, long fsize, bool *signalled) {
    std::vector<std::string> keep;
    std::vector<char *> argv = argv_for(args, keep);
    run_result r;
    int in_p[2], err_p[2];
    if (pipe(in_p) != 0 || pipe(err_p) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_p[0], STDIN_FILENO);
        dup2(err_p[1], STDERR_FILENO);
        for (int fd : {in_p[0], in_p[1], err_p[0], err_p[1]}) close(fd);
        if (fsize > 0) {
            const rlimit lim{static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_p[0]);
    close(err_p[1]);
    signal(SIGPIPE, SIG_IGN);
    // Once the pipe's buffer is full, write waits for the program to read, so after_ms starts
    // counting only when the last byte is handed over.
    for (size_t sent = 0; sent < input.size();) {
        const ssize_t n = write(in_p[1], input.data() + sent, input.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    int st = 0;
    bool ended = false;
    const auto stall = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
    // If waitpid succeeds here the child is reaped and its pid may be reused, so `ended` must hold
    // back the kill below.
    while (!ended && std::chrono::steady_clock::now() < stall) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended) usleep(2000);
    }
    if (signalled) *signalled = !ended;
    if (!ended) kill(pid, sig);
    // Also taken when no signal was sent; seconds_to_end is then close to 0. Otherwise it is exact
    // to about the 2 ms polling step.
    const auto signalled_at = std::chrono::steady_clock::now();
    for (; !ended;) {
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() - signalled_at > std::chrono::seconds(10)) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.timed_out = true;
            break;
        }
        usleep(2000);
    }
    seconds_to_end = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled_at).count();
    // Held open until the program has ended: closing it sooner would give the program an end of
    // input instead of a stall.
    close(in_p[1]);
    // Standard error is read only after the program's end, so its messages have to fit in the
    // pipe's buffer.
    char buf[4096];
    ssize_t n;
    while ((n = read(err_p[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(err_p[0]);
    set_status(r, st);
    return r;
}

run_result run_tool_within(const std::vector<std::string> &args, int seconds) {
    return run_with_files(args, "", seconds);
}

run_result run_tool(const std::vector<std::string> &args, bool on_terminal) {
    std::vector<std::string> keep;
    std::vector<char *> argv = argv_for(args, keep);
    run_result r;
    if (on_terminal) {
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) throw std::runtime_error("forkpty failed");
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The terminal is drained before waitpid, because a child that fills its buffer would
        // block and never exit.
        char buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the child has closed its side
            r.err.append(buf, static_cast<size_t>(n));
        }
        int st = 0;
        waitpid(pid, &st, 0);
        close(master);
        set_status(r, st);
        return r;
    }
    return run_with_files(args, "");
}

void write_audio(const std::string &path, const audio &a) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = a.format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // The map has to be set before the first frame is written. A format that cannot store it makes
    // the command fail, and the test stops here.
    if (!a.channel_map.empty() &&
        !sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int *>(a.channel_map.data()),
                    static_cast<int>(a.channel_map.size() * sizeof(int))))
        throw std::runtime_error("cannot set the channel map of " + path);
    // Float files take samples in -1 to 1: the word 1073741824 becomes 0.5. A double holds every
    // 32-bit word exactly, so the division loses nothing. For PCM, libsndfile keeps the top bits,
    // so a 24-bit file drops the low 8.
    const int sub = a.format & SF_FORMAT_SUBMASK;
    sf_count_t done;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
        std::vector<double> d(a.words.size());
        for (size_t i = 0; i < d.size(); ++i) d[i] = a.words[i] / 2147483648.0;
        done = sf_writef_double(f, d.data(), a.frames());
    } else {
        done = sf_writef_int(f, a.words.data(), a.frames());
    }
    sf_close(f);
    if (done != a.frames()) throw std::runtime_error("short write to " + path);
}

// The channel map is not read back; channel_map stays empty.
audio read_audio(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    audio a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.format = info.format;
    // Read to the end: a stream's header may state no length or a placeholder.
    const int sub = info.format & SF_FORMAT_SUBMASK;
    // For float files a sample of 1.0 scales to 2147483648, one more than int32_t holds, so values
    // are clamped before the cast. Samples beyond full scale therefore come back as the largest or
    // smallest word.
    const bool floating = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    std::vector<double> d(static_cast<size_t>(4096 * info.channels));
    std::vector<int32_t> w(d.size());
    for (;;) {
        const sf_count_t got = floating ? sf_readf_double(f, d.data(), 4096) : sf_readf_int(f, w.data(), 4096);
        if (got <= 0) break;
        // libsndfile counts frames, while the buffers hold single samples: 4096 stereo frames are
        // 8192 values.
        for (size_t i = 0; i < static_cast<size_t>(got * info.channels); ++i)
            a.words.push_back(floating ? static_cast<int32_t>(std::clamp(std::nearbyint(d[i] * 2147483648.0),
                                                                         -2147483648.0, 2147483647.0))
                                       : w[i]);
    }
    sf_close(f);
    return a;
}

std::vector<int32_t> noise_words(int64_t count, double peak, uint32_t seed) {
    std::vector<int32_t> w(static_cast<size_t>(count));
    // The product wraps modulo 2^32. As the multiplier is odd, different seeds give different
    // starting states.
    uint32_t x = seed * 2654435761u + 12345u;
    // Keep peak at 1 or below: at 1 the largest word is 8388607 * 256 = 2147483392, just inside
    // int32_t.
    const double span = peak * 8388607.0;
    for (auto &v : w) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const double u = (static_cast<double>(x) / 4294967295.0) * 2.0 - 1.0;
        // Rounds to a 24-bit value, then moves it to the top of the word, so it survives a 24-bit
        // file unchanged. With peak 0.5 and u = 0.5, 2097151.75 rounds to 2097152 and gives
        // 536870912.
        v = static_cast<int32_t>(std::lround(u * span)) * 256;
    }
    return w;
}

// True for folders as well; a link whose target is missing counts as absent.
bool exists(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_bytes(const std::string &path) { return slurp(path); }

loudness measure_loudness(const std::vector<int32_t> &words, int channels, int rate) {
    ebur128_state *st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // libebur128's default map takes the fifth and sixth channels as the surround pair and ignores
    // later ones, which does not fit the 7.1 order, so each channel is set by hand.
    if (channels == 8) {
        const int types[8] = {EBUR128_LEFT,  EBUR128_RIGHT, EBUR128_CENTER,        EBUR128_UNUSED,
                              EBUR128_Mp135, EBUR128_Mm135, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
        for (unsigned c = 0; c < 8; ++c) ebur128_set_channel(st, c, types[c]);
    }
    ebur128_add_frames_int(st, words.data(), words.size() / static_cast<size_t>(channels));
    loudness l;
    ebur128_loudness_global(st, &l.integrated);
    double tp = 0;
    for (unsigned c = 0; c < static_cast<unsigned>(channels); ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        tp = std::max(tp, p);
    }
    // libebur128 returns peaks as linear amplitude: 1.0 gives 0 dB and 0.5 about -6.02. Silence
    // gives minus infinity.
    l.true_peak_db = 20 * std::log10(tp);
    ebur128_destroy(&st);
    return l;
}

}  // namespace tooltest

// Under LeakSanitizer: libvorbisenc keeps one setup block per encoder that
// libsndfile's Ogg writer does not free; the tests write Ogg Vorbis files.
extern "C" const char *__lsan_default_suppressions() { return "leak:vorbis_encode_setup_init\n"; }
