#include "host_harness.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace hosttest {

namespace {

std::string temp_name(const char *what) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/ulo_host_%s.XXXXXX", what);
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    close(fd);
    return name;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &out,
            const std::string &err) {
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        bool replaced = false;
        for (const auto &n : env) replaced = replaced || v.compare(0, n.find('=') + 1, n, 0, n.find('=') + 1) == 0;
        if (!replaced) vars.push_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<std::string> args = argv;
    std::vector<char *> a, e;
    for (auto &s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto &s : vars) e.push_back(s.data());
    e.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_TRUNC);
        const int r = open(err.c_str(), O_WRONLY | O_TRUNC);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        dup2(r, STDERR_FILENO);
        setpgid(0, 0);
        execvpe(a[0], a.data(), e.data());
        _exit(127);
    }
    return pid;
}

int wait_until(pid_t pid, int seconds, bool &timed_out) {
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            timed_out = true;
            waitpid(pid, &st, 0);
            break;
        }
        usleep(2000);
    }
    return st;
}

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0); }

}  // namespace

std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

result run(const std::vector<std::string> &argv, const std::vector<std::string> &env, int seconds) {
    const std::string out = temp_name("out"), err = temp_name("err");
    result r;
    const pid_t pid = spawn(argv, env, out, err);
    r.status = status_of(wait_until(pid, seconds, r.timed_out));
    r.out = read_text(out);
    r.err = read_text(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

background::background(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    : out_(temp_name("bgout")), err_(temp_name("bgerr")) {
    pid_ = spawn(argv, env, out_, err_);
}

background::~background() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(out_.c_str());
    unlink(err_.c_str());
}

std::string background::err_so_far() const { return read_text(err_); }

bool background::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

result background::finish(int st, bool timed_out) {
    result r;
    r.status = status_of(st);
    r.timed_out = timed_out;
    r.out = read_text(out_);
    r.err = read_text(err_);
    pid_ = -1;
    return r;
}

result background::stop(int sig, int seconds) {
    if (pid_ <= 0) return result{};
    if (sig) kill(pid_, sig);
    bool timed_out = false;
    const int st = wait_until(pid_, seconds, timed_out);
    return finish(st, timed_out);
}

result background::wait(int seconds) { return stop(0, seconds); }

bool on_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string scratch_dir(const std::string &name) {
    const char *base = std::getenv("ULO_TEST_TMPDIR");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "ulo_lv2_tests";
    std::filesystem::path dir = root / ("lv2-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void write_wav(const std::string &path, const sound &a, int subtype, const std::vector<int> &channel_map) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    if (!channel_map.empty() &&
        !sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int *>(channel_map.data()),
                    static_cast<int>(channel_map.size() * sizeof(int))))
        throw std::runtime_error("cannot set the channel map of " + path);
    sf_writef_double(f, a.s.data(), a.frames());
    sf_close(f);
}

sound read_sound(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    sound a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.s.resize(static_cast<size_t>(info.frames * info.channels));
    a.s.resize(static_cast<size_t>(sf_readf_double(f, a.s.data(), info.frames) * info.channels));
    sf_close(f);
    return a;
}

sound noise(int channels, int rate, int64_t frames, double peak_level, uint32_t seed) {
    sound a;
    a.rate = rate;
    a.channels = channels;
    a.s.resize(static_cast<size_t>(frames * channels));
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-peak_level, peak_level);
    for (auto &v : a.s) v = d(gen);
    return a;
}

double largest_difference(const std::vector<double> &a, size_t a_from, const std::vector<double> &b, size_t b_from,
                          size_t count) {
    double m = 0;
    for (size_t i = 0; i < count; ++i) m = std::max(m, std::fabs(a[a_from + i] - b[b_from + i]));
    return m;
}

double largest_step(const sound &a, int64_t from, int64_t to) {
    if (to < 0) to = a.frames();
    double m = 0;
    for (int64_t f = std::max<int64_t>(from, 1); f < to; ++f)
        for (int c = 0; c < a.channels; ++c)
            m = std::max(m, std::fabs(a.s[static_cast<size_t>(f * a.channels + c)] -
                                      a.s[static_cast<size_t>((f - 1) * a.channels + c)]));
    return m;
}

double peak(const sound &a) {
    double m = 0;
    for (double v : a.s) m = std::max(m, std::fabs(v));
    return m;
}

}  // namespace hosttest
