// The plugin in a small host of our own: loads the built bundle's shared
// object, gives it a log, a URID map and (where a test wants) a worker, and
// checks what the real hosts cannot show: every block length gives the same
// output, run() allocates nothing however the controls change, control
// changes through the worker thread do not click, a refused rate goes to the
// host's log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "common/level.h"
#include "plugin_desc.h"

using namespace ulo_lv2;

namespace {

const std::string kBinary = std::string(ULO_LV2_BUNDLE_DIR) + "/orbisphonic.so";

// The host's side of the features.
struct features {
    std::vector<std::string> uris;
    std::string log;
    bool with_worker = false;
    // One pending request and one reply, in fixed buffers: scheduling from
    // run() must not allocate on the host's side either.
    std::array<uint8_t, 1024> request{}, reply{};
    uint32_t request_size = 0, reply_size = 0;
    int requests = 0, replies = 0;  // of initialisations (a request of one byte asks to write queued lines)
    int flushes = 0;
    // A host whose queues are full: initialisations refused when scheduled,
    // replies to the requests that write queued lines refused.
    bool refuse_inits = false, refuse_flush_replies = false;
};

LV2_URID map_uri(LV2_URID_Map_Handle h, const char *uri) {
    auto &f = *static_cast<features *>(h);
    for (size_t i = 0; i < f.uris.size(); ++i)
        if (f.uris[i] == uri) return static_cast<LV2_URID>(i + 1);
    f.uris.emplace_back(uri);
    return static_cast<LV2_URID>(f.uris.size());
}

int log_vprintf(LV2_Log_Handle h, LV2_URID, const char *fmt, va_list ap) {
    char buf[512];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    static_cast<features *>(h)->log += buf;
    return n;
}
int log_printf(LV2_Log_Handle h, LV2_URID type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = log_vprintf(h, type, fmt, ap);
    va_end(ap);
    return n;
}

LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void *data) {
    auto &f = *static_cast<features *>(h);
    if (f.request_size != 0 || size > f.request.size() || (size != 1 && f.refuse_inits)) return LV2_WORKER_ERR_NO_SPACE;
    std::memcpy(f.request.data(), data, size);
    f.request_size = size;
    if (size == 1) ++f.flushes;
    else ++f.requests;
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void *data) {
    auto &f = *static_cast<features *>(h);
    if (size > f.reply.size() || (size == 1 && f.refuse_flush_replies)) return LV2_WORKER_ERR_NO_SPACE;
    std::memcpy(f.reply.data(), data, size);
    f.reply_size = size;
    return LV2_WORKER_SUCCESS;
}

class plugin {
public:
    plugin(const plugin_desc &p, double rate, bool with_worker) {
        // Kept loaded after dlclose: a module unloaded takes the records of
        // its start-up with it, which the leak checker then reports.
        so_ = dlopen(kBinary.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!so_) throw std::runtime_error(dlerror());
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(so_, "lv2_descriptor"));
        const std::string uri = p.uri();
        for (uint32_t i = 0; (d_ = entry(i)) && uri != d_->URI; ++i) {
        }
        if (!d_) throw std::runtime_error("no plugin " + uri);
        f_.with_worker = with_worker;
        map_ = {&f_, map_uri};
        log_ = {&f_, log_printf, log_vprintf};
        worker_ = {&f_, schedule};
        feature_list_ = {{LV2_URID__map, &map_}, {LV2_LOG__log, &log_}, {LV2_WORKER__schedule, &worker_}};
        for (auto &x : feature_list_)
            if (with_worker || std::strcmp(x.URI, LV2_WORKER__schedule) != 0) ptrs_.push_back(&x);
        ptrs_.push_back(nullptr);
        safety::arm_allocation_count();
        h_ = d_->instantiate(d_, rate, ULO_LV2_BUNDLE_DIR "/", ptrs_.data());
        instantiate_allocations = safety::disarm_allocation_count();
        if (!h_) return;
        iface_ = static_cast<const LV2_Worker_Interface *>(d_->extension_data(LV2_WORKER__interface));
        channels_ = p.channels();
        uint32_t port = static_cast<uint32_t>(channels_) + 2;
        for (const auto &c : kControls) {
            values_[static_cast<int>(c.id)] = c.def;
            if (has_control(p, c)) d_->connect_port(h_, port++, &values_[static_cast<int>(c.id)]);
        }
        d_->connect_port(h_, port, &latency_);  // the latency output, last
    }
    ~plugin() {
        if (worker_thread_.joinable()) worker_thread_.join();
        if (h_) d_->cleanup(h_);
        if (so_) dlclose(so_);
    }
    bool started() const { return h_ != nullptr; }
    long instantiate_allocations = 0;  // the plugin allocates its memory here
    const std::string &log() const { return f_.log; }
    int requests() const { return f_.requests; }
    int replies() const { return f_.replies; }
    int flushes() const { return f_.flushes; }
    void refuse(bool inits, bool flush_replies) {
        f_.refuse_inits = inits;
        f_.refuse_flush_replies = flush_replies;
    }
    void deactivate() { d_->deactivate(h_); }
    void set(control id, float v) { values_[static_cast<int>(id)] = v; }
    float latency() const { return latency_; }
    void activate() { d_->activate(h_); }

    // Runs `frames` frames of interleaved input (channels_ per frame) into
    // interleaved stereo, in one call of run().
    void run(const float *in, float *out, uint32_t frames) {
        ins_.assign(static_cast<size_t>(channels_), std::vector<float>(frames));
        for (int c = 0; c < channels_; ++c)
            for (uint32_t f = 0; f < frames; ++f) ins_[c][f] = in[static_cast<size_t>(f) * channels_ + c];
        outs_.assign(2, std::vector<float>(frames));
        run_connected(frames);
        for (uint32_t f = 0; f < frames; ++f) {
            out[2 * f] = outs_[0][f];
            out[2 * f + 1] = outs_[1][f];
        }
    }
    // run() on buffers connected beforehand: nothing of the host allocates.
    void connect(std::vector<std::vector<float>> &ins, std::vector<std::vector<float>> &outs) {
        for (int c = 0; c < channels_; ++c) d_->connect_port(h_, static_cast<uint32_t>(c), ins[c].data());
        for (int c = 0; c < 2; ++c) d_->connect_port(h_, static_cast<uint32_t>(channels_ + c), outs[c].data());
    }
    void run_only(uint32_t frames) { d_->run(h_, frames); }

    // The worker: after a run() that scheduled work, work() runs on a
    // thread while `overlap` more calls of run() go on, then the reply is
    // delivered before the next one (threaded false: at once).
    bool request_waiting() const { return f_.request_size != 0 && !worker_thread_.joinable(); }
    void start_work(bool threaded) {
        auto job = [this] {
            iface_->work(h_, respond, &f_, f_.request_size, f_.request.data());
        };
        if (threaded) {
            worker_thread_ = std::thread(job);
        } else {
            job();
        }
    }
    bool work_running() const { return worker_thread_.joinable(); }
    void finish_work() {
        if (worker_thread_.joinable()) worker_thread_.join();
        f_.request_size = 0;
        if (f_.reply_size) {
            iface_->work_response(h_, f_.reply_size, f_.reply.data());
            if (f_.reply_size != 1) ++f_.replies;
            f_.reply_size = 0;
        }
    }

private:
    void run_connected(uint32_t frames) {
        for (int c = 0; c < channels_; ++c) d_->connect_port(h_, static_cast<uint32_t>(c), ins_[c].data());
        for (int c = 0; c < 2; ++c) d_->connect_port(h_, static_cast<uint32_t>(channels_ + c), outs_[c].data());
        d_->run(h_, frames);
    }
    void *so_ = nullptr;
    const LV2_Descriptor *d_ = nullptr;
    LV2_Handle h_ = nullptr;
    const LV2_Worker_Interface *iface_ = nullptr;
    features f_;
    LV2_URID_Map map_{};
    LV2_Log_Log log_{};
    LV2_Worker_Schedule worker_{};
    std::vector<LV2_Feature> feature_list_;
    std::vector<const LV2_Feature *> ptrs_;
    int channels_ = 0;
    float values_[std::size(kControls)] = {};
    float latency_ = -1;
    std::vector<std::vector<float>> ins_, outs_;
    std::thread worker_thread_;
};

const plugin_desc &by_id(const char *id) {
    for (const auto &p : plugins())
        if (id == p.id) return p;
    throw std::runtime_error(id);
}

std::vector<float> noise(int channels, int64_t frames, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-0.4f, 0.4f);
    std::vector<float> v(static_cast<size_t>(frames * channels));
    for (auto &x : v) x = d(gen);
    return v;
}

std::vector<float> sines(int channels, int64_t frames) {
    std::vector<float> v(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            v[static_cast<size_t>(f * channels + c)] =
                static_cast<float>(0.4 * std::sin(2 * M_PI * (60.0 + 20.0 * c) * static_cast<double>(f) / 48000.0));
    return v;
}

double largest_step(const std::vector<float> &st) {
    double m = 0;
    for (size_t i = 2; i < st.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(st[i]) - st[i - 2]));
    return m;
}

// Runs the whole input in calls of `block` frames; before the call that
// starts at a frame in `changes`, the change is made. The worker runs on a
// thread and replies three calls later.
struct change {
    int64_t at;
    control id;
    float value;
};
std::vector<float> run_all(plugin &p, int channels, const std::vector<float> &in, uint32_t block,
                           const std::vector<change> &changes = {}, bool threaded = true) {
    const int64_t frames = static_cast<int64_t>(in.size()) / channels;
    std::vector<float> out(static_cast<size_t>(frames * 2));
    size_t k = 0;
    int since_work = 0;
    for (int64_t f = 0; f < frames; f += block) {
        while (k < changes.size() && changes[k].at <= f) {
            p.set(changes[k].id, changes[k].value);
            ++k;
        }
        if (p.work_running() && ++since_work > 3) p.finish_work();
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(block, frames - f));
        p.run(in.data() + f * channels, out.data() + 2 * f, n);
        if (p.request_waiting()) {
            p.start_work(threaded);
            since_work = 0;
            if (!threaded) p.finish_work();
        }
    }
    p.finish_work();
    return out;
}

const std::string kBufferLine = "Orbisphonic virtual surround (5.1): buffer size : 8192\n";

std::string repeated(const std::string &line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
}

}  // namespace

TEST(MiniHost, EveryBlockLengthGivesTheSameOutput) {
    for (const char *id : {"stereo", "7.1"}) {
        const plugin_desc &d = by_id(id);
        const int ch = d.channels();
        const std::vector<float> in = noise(ch, 20000, 3);
        std::vector<std::vector<float>> outs;
        for (uint32_t block : {256u, 1u, 4096u, 4097u, 20000u}) {
            plugin p(d, 44100, true);
            ASSERT_TRUE(p.started());
            p.activate();
            outs.push_back(run_all(p, ch, in, block));
        }
        for (size_t k = 1; k < outs.size(); ++k) EXPECT_EQ(outs[k], outs[0]) << id << " length " << k;
    }
}

// Whatever the controls do, run() makes no heap allocation: not when the
// plugin is switched off and on, not when settings change (with the host's
// worker, or initialising between blocks without one).
TEST(MiniHost, RunAllocatesNothing) {
    for (const double rate : {48000.0, 44100.0, 8000.0, 22050.0, 96000.0, 192000.0, 4000.0})
    for (bool with_worker : {true, false}) {
        SCOPED_TRACE(rate);
        const plugin_desc &d = by_id("5.1");
        plugin p(d, rate, with_worker);
        ASSERT_TRUE(p.started());
        p.activate();
        constexpr uint32_t block = 5000;
        std::vector<std::vector<float>> ins(6, std::vector<float>(block)), outs(2, std::vector<float>(block));
        const std::vector<float> src = noise(1, block, 4);
        for (auto &c : ins) c = src;
        p.connect(ins, outs);
        std::printf("buffer size line on first use of standard output\n");
        long count = 0;
        for (int i = 0; i < 60; ++i) {
            if (i == 5) p.set(control::enabled, 0);
            if (i == 10) p.set(control::enabled, 1);
            if (i == 15) p.set(control::mode, 1);
            if (i == 25) p.set(control::front_ambience, -6);
            if (i == 35) p.set(control::output_gain, 3);
            safety::arm_allocation_count();
            p.run_only(block);
            count += safety::disarm_allocation_count();
            if (p.request_waiting()) {
                p.start_work(false);
                p.finish_work();
            }
        }
        EXPECT_GT(p.instantiate_allocations, 0) << "the count sees the plugin's allocations";
        EXPECT_EQ(count, 0) << (with_worker ? "with" : "without") << " a worker; counted by "
                            << safety::allocation_count_method();
        // Below 8000 Hz the plugin plays the down-mix, without the effect.
        if (with_worker && rate >= 8000) {
            EXPECT_EQ(p.requests(), 2);  // mode, then the ambience trim
            EXPECT_EQ(p.replies(), 2);
        }
        // The library's line for each initialisation reached the host's log
        // (without a worker, those made in run() once it is deactivated).
        p.deactivate();
        if (rate >= 8000) {
            EXPECT_EQ(p.log(), repeated(kBufferLine, 3));
        }
        std::printf("%.0f Hz %s a worker: %ld allocations in 60 calls of run()\n", rate, with_worker ? "with" : "without", count);
    }
}

// Controls changed while playing (the level matching switched off among
// them), the initialisation on the worker's thread
// overlapping three more blocks: no step between successive samples larger
// than the signals' own plus what the fades (1/4096 a frame) and the output
// gain's glide (over 1024 frames) can add.
TEST(MiniHost, ControlChangesThroughTheWorkerDoNotClick) {
    const plugin_desc &d = by_id("5.1");
    const std::vector<float> in = sines(6, 48000 * 4);
    auto render = [&](const std::vector<change> &changes) {
        plugin p(d, 48000, true);
        EXPECT_TRUE(p.started());
        p.activate();
        std::vector<float> out = run_all(p, 6, in, 1024, changes);
        // The mode and the ambience trim each initialised the effect on the
        // worker, whose line went to the log from there.
        const int inits = static_cast<int>(std::count_if(changes.begin(), changes.end(), [](const change &c) {
            return c.at > 0 && (c.id == control::mode || c.id == control::front_ambience || c.id == control::level_match);
        }));
        EXPECT_EQ(p.requests(), inits);
        EXPECT_EQ(p.replies(), inits);
        // Changes before the first block apply at once, the effect started
        // again inside run(): that line went out through the worker afterwards.
        const int at_once = std::any_of(changes.begin(), changes.end(), [](const change &c) { return c.at == 0; });
        EXPECT_EQ(p.log(), repeated(kBufferLine, 1 + inits + at_once));
        EXPECT_EQ(p.flushes(), at_once);
        return out;
    };
    const std::vector<float> mode0 = render({});
    const std::vector<float> mode1 = render({{0, control::mode, 1}});
    const std::vector<float> off = render({{0, control::enabled, 0}});
    const std::vector<float> library1 = render({{0, control::mode, 1}, {0, control::level_match, 0}});
    const std::vector<float> changed = render({{48000, control::mode, 1},
                                               {72000, control::level_match, 0},
                                               {96000, control::front_ambience, -40},
                                               {120000, control::output_gain, 6},
                                               {144000, control::enabled, 0},
                                               {168000, control::enabled, 1}});
    const double gain = std::pow(10.0, 6.0 / 20.0);
    double peak = 0;
    for (const auto *v : {&mode0, &mode1, &off, &library1})
        for (float x : *v) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    const double own =
        std::max({largest_step(mode0), largest_step(mode1), largest_step(off), largest_step(library1)});
    const double allowed = gain * (own + 2 * peak / 4096.0) + (gain - 1) * peak / 1024.0;
    const double jump = largest_step(changed);
    std::printf("largest step with control changes %.5f (signals alone %.5f, allowed %.5f)\n", jump, own, allowed);
    EXPECT_LE(jump, allowed);
    // The output gain took effect: the input repeats every 2400 frames (its
    // tones are multiples of 20 Hz), and so, settled, does the output.
    double worst = 0;
    for (int64_t f = 125000; f < 127000; ++f)
        for (int c = 0; c < 2; ++c) {
            const double now = changed[static_cast<size_t>(2 * f + c)];
            const double before = changed[static_cast<size_t>(2 * (f - 3 * 2400) + c)];
            worst = std::max(worst, std::fabs(now - gain * before));
        }
    EXPECT_LT(worst, 1e-3);  // 6 dB missing would leave the size of the signal
    EXPECT_GT(peak, 0.05);
}

// Rates the plugin cannot take, one of them 2^32 + 48000 Hz (48000 once cut
// to 32 bits): an instance all the same, the reason on the host's log, and
// the plain down-mix as output.
TEST(MiniHost, RatesOutsideTheRangeStartAndSaySo) {
    for (const double rate : {4294967296.0 + 48000.0, 4000.0, 200000.0}) {
        plugin p(by_id("7.1"), rate, true);
        ASSERT_TRUE(p.started()) << rate;
        char want[200];
        std::snprintf(want, sizeof want,
                      "Orbisphonic virtual surround (7.1): cannot run the effect at %.0f Hz; it runs at 8000 to 192000 "
                      "Hz. Playing a plain stereo down-mix instead.\n",
                      rate);
        EXPECT_EQ(p.log(), want);
        p.activate();
        std::vector<float> in(8 * 512, 0.0f), out(2 * 512);
        for (int f = 0; f < 512; ++f) in[static_cast<size_t>(8 * f)] = 0.5f;  // front left only
        p.run(in.data(), out.data(), 512);
        EXPECT_GT(out[2 * 300], 0.1f) << rate;   // the down-mix's left
        EXPECT_EQ(out[2 * 300 + 1], 0.0f) << rate;
        EXPECT_EQ(p.latency(), 0.0f);
    }
}

// The latency port gives the output's delay: with the effect passing its
// input through, the output is the input that many frames later (at a
// resampled rate within what two resamplings change in a 1 kHz tone). At
// 44100 and 48000 Hz it is the true-peak limiter's look-ahead, and the
// output is the input exactly.
TEST(MiniHost, LatencyPortGivesTheDelay) {
    for (const double rate : {96000.0, 22050.0, 44100.0}) {
        SCOPED_TRACE(rate);
        plugin p(by_id("stereo"), rate, false);
        ASSERT_TRUE(p.started());
        p.set(control::strategy, 3);  // pass-through
        p.activate();
        const int64_t frames = static_cast<int64_t>(rate);
        std::vector<float> in(static_cast<size_t>(2 * frames)), out(in.size());
        for (int64_t f = 0; f < frames; ++f)
            in[static_cast<size_t>(2 * f)] = in[static_cast<size_t>(2 * f + 1)] =
                static_cast<float>(0.4 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(f) / rate));
        p.run(in.data(), out.data(), static_cast<uint32_t>(frames));
        const int latency = static_cast<int>(p.latency());
        if (rate == 44100.0) {
            EXPECT_EQ(latency, ulo_front::true_peak_limiter::kLatency);
            double worst = 0;
            for (size_t i = 0; i + 2 * latency < in.size(); ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(out[i + 2 * latency]) - in[i]));
            EXPECT_LE(worst, 1.0 / (1 << 24));  // the nearest 24-bit step
            continue;
        }
        ASSERT_GT(latency, 0);
        auto off_by = [&](int shift) {
            double worst = 0;
            for (int64_t f = frames / 2; f < frames - shift; ++f)
                worst = std::max(worst, std::fabs(static_cast<double>(out[static_cast<size_t>(2 * (f + shift))]) -
                                                  in[static_cast<size_t>(2 * f)]));
            return worst;
        };
        std::printf("%.0f Hz: latency %d frames; difference from the input at it %.2g, a frame off %.2g\n", rate,
                    latency, off_by(latency), off_by(latency + 1));
        EXPECT_LT(off_by(latency), 1e-3);
        EXPECT_GT(off_by(latency - 1), 1e-2);
        EXPECT_GT(off_by(latency + 1), 1e-2);
    }
}

// A control the host leaves at NaN counts as its default: the output is
// the default controls' output, sample for sample.
TEST(MiniHost, NanControlsCountAsTheirDefaults) {
    const std::vector<float> in = noise(6, 20000, 12);
    auto render = [&](bool nan) {
        plugin p(by_id("5.1"), 48000, false);
        EXPECT_TRUE(p.started());
        if (nan)
            for (const control c : {control::enabled, control::mode, control::front_ambience, control::rear_ambience,
                                    control::direct, control::crossfeed, control::effect_level, control::output_gain})
                p.set(c, std::nanf(""));
        p.activate();
        return run_all(p, 6, in, 1024);
    };
    const std::vector<float> plain = render(false), nan = render(true);
    EXPECT_EQ(nan, plain);
    double peak = 0;
    for (float x : plain) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    EXPECT_GT(peak, 0.05);
}

// Switched off after activate() and before the first block: the plugin
// starts off, the down-mix from the first frame (stereo: the input),
// without a fade of the effect.
TEST(MiniHost, SwitchedOffBeforeTheFirstBlockStartsOff) {
    plugin p(by_id("stereo"), 48000, false);
    ASSERT_TRUE(p.started());
    p.activate();
    p.set(control::enabled, 0);
    const std::vector<float> in = noise(2, 8192, 13);
    const std::vector<float> out = run_all(p, 2, in, 512);
    // Later by the latency (the true-peak limiter's look-ahead).
    const int lag = static_cast<int>(p.latency());
    EXPECT_EQ(lag, ulo_front::true_peak_limiter::kLatency);
    double worst = 0;
    for (size_t i = 0; i + 2 * lag < in.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(out[i + 2 * lag]) - in[i]));
    EXPECT_LE(worst, 1.0 / (1 << 24));
}

// The library's lines printed inside run() (the effect initialised again
// there, for lack of a worker) wait in a queue of 16 lines and reach the log
// at deactivate; more are dropped and counted. With a worker, run() asks it
// to write them.
TEST(MiniHost, LinesFromRunAreQueuedNotWrittenThere) {
    {
        plugin p(by_id("5.1"), 48000, false);
        ASSERT_TRUE(p.started());
        p.activate();
        EXPECT_EQ(p.log(), kBufferLine);
        std::vector<std::vector<float>> ins(6, std::vector<float>(5000, 0.1f)), outs(2, std::vector<float>(5000));
        p.connect(ins, outs);
        for (int i = 0; i < 100; ++i) {
            p.set(control::mode, static_cast<float>((i / 2) % 2));
            p.run_only(5000);
        }
        EXPECT_EQ(p.log(), kBufferLine);  // nothing written from run()
        p.deactivate();
        const std::string log = p.log();
        EXPECT_EQ(log.rfind(repeated(kBufferLine, 17), 0), 0u) << log;
        const size_t tail = 17 * kBufferLine.size();
        unsigned dropped = 0;
        ASSERT_EQ(std::sscanf(log.c_str() + tail, "Orbisphonic virtual surround (5.1): %u more lines while processing were dropped\n", &dropped), 1) << log;
        EXPECT_GT(dropped, 0u);
        std::printf("%u lines dropped after the queue's 16\n", dropped);
    }
    {
        // A worker: a setting made before the first block applies at once,
        // initialising inside run(); run() asks the worker to write its line.
        plugin p(by_id("5.1"), 48000, true);
        ASSERT_TRUE(p.started());
        p.activate();
        std::vector<std::vector<float>> ins(6, std::vector<float>(5000, 0.1f)), outs(2, std::vector<float>(5000));
        p.connect(ins, outs);
        p.set(control::mode, 1);
        for (int i = 0; i < 4; ++i) {
            p.run_only(5000);
            if (p.request_waiting()) {
                p.start_work(false);
                p.finish_work();
            }
        }
        EXPECT_EQ(p.log(), repeated(kBufferLine, 2));
        EXPECT_EQ(p.flushes(), 1);
    }
    // A worker that refuses initialisations (each change initialises inside
    // run(), queueing its line), more changes than the queue holds: run()
    // asks the worker to write the lines after every one, also when the
    // host could not deliver the worker's reply, so none waits for
    // deactivate and none is dropped.
    for (const bool refused_replies : {false, true}) {
        SCOPED_TRACE(refused_replies ? "replies refused" : "replies delivered");
        plugin p(by_id("5.1"), 48000, true);
        ASSERT_TRUE(p.started());
        p.refuse(true, refused_replies);
        p.activate();
        std::vector<std::vector<float>> ins(6, std::vector<float>(5000, 0.1f)), outs(2, std::vector<float>(5000));
        p.connect(ins, outs);
        constexpr int kChanges = 20;
        for (int i = 0; i < kChanges; ++i) {
            p.set(control::mode, static_cast<float>((i + 1) % 2));
            p.run_only(5000);
            EXPECT_TRUE(p.request_waiting()) << "change " << i;
            if (p.request_waiting()) {
                p.start_work(false);
                p.finish_work();
            }
            EXPECT_EQ(p.log(), repeated(kBufferLine, 2 + i)) << "change " << i;
        }
        EXPECT_EQ(p.flushes(), kChanges);
        p.deactivate();
        EXPECT_EQ(p.log(), repeated(kBufferLine, 1 + kChanges));
    }
}

namespace {

// Host rates the plugin resamples, and the two it runs at directly.
constexpr double kCommonRates[] = {8000,  11025, 16000, 22050,  24000,  32000, 44100,
                                   48000, 64000, 88200, 96000, 176400, 192000};

// A tone the plugin passes through (stereo, pass-through strategy), run
// for `seconds` in calls of changing length (1 to 9000 frames, the same
// sequence every time); each output frame is compared, as it comes, with
// the input `latency` frames earlier, where latency is what the port says
// at the end. Returns the largest difference after the first half second
// (the resamplers' onset) and counts the frames off by more than 1e-3.
struct residual {
    double largest = 0;
    int64_t bad = 0;
    int64_t first_bad = -1;
    int latency = -1;
    bool latency_changed = false;
};

residual tone_residual(double rate, double seconds) {
    residual r;
    plugin p(by_id("stereo"), rate, false);
    if (!p.started()) return r;
    p.set(control::strategy, 3);  // pass-through
    p.activate();
    constexpr uint32_t kLongest = 9000;
    std::vector<std::vector<float>> ins(2, std::vector<float>(kLongest)), outs(2, std::vector<float>(kLongest));
    p.connect(ins, outs);
    const int64_t frames = static_cast<int64_t>(rate * seconds);
    const int64_t skip = static_cast<int64_t>(rate / 2);
    auto tone = [rate](int64_t f) {
        // 997 Hz: a tone whose cycle shares no period with any rate's.
        const double cycles = 997.0 * static_cast<double>(f) / rate;
        return 0.4 * std::sin(2 * M_PI * (cycles - std::floor(cycles)));
    };
    std::mt19937 lengths(7);
    int latency = -1;
    for (int64_t at = 0; at < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(1 + lengths() % kLongest, frames - at));
        for (uint32_t f = 0; f < n; ++f) ins[0][f] = ins[1][f] = static_cast<float>(tone(at + f));
        p.run_only(n);
        const int now = static_cast<int>(p.latency());
        if (latency >= 0 && now != latency) r.latency_changed = true;
        latency = now;
        for (uint32_t f = 0; f < n; ++f) {
            const int64_t src = at + f - latency;
            if (src < skip) continue;
            const double want = static_cast<double>(static_cast<float>(tone(src)));
            const double d = std::max(std::fabs(outs[0][f] - want), std::fabs(outs[1][f] - want));
            r.largest = std::max(r.largest, d);
            if (d > 1e-3) {
                if (r.first_bad < 0) r.first_bad = at + f;
                ++r.bad;
            }
        }
        at += n;
    }
    r.latency = latency;
    return r;
}

}  // namespace

// At every common rate the output is the tone, the reported latency later,
// with no frame lost or doubled: a frame slipped shows as a residual of the
// tone's own size (the old bridge's 0.12 to 0.8 at 64000 and 176400 Hz).
TEST(MiniHost, ToneComesThroughAtEveryCommonRate) {
    for (const double rate : kCommonRates) {
        SCOPED_TRACE(rate);
        const residual r = tone_residual(rate, 30);
        ASSERT_GE(r.latency, 0);
        // At the effect's own rates only the limiter's look-ahead.
        EXPECT_EQ(r.latency == ulo_front::true_peak_limiter::kLatency, rate == 44100 || rate == 48000);
        EXPECT_FALSE(r.latency_changed);
        EXPECT_EQ(r.bad, 0) << "first at frame " << r.first_bad;
        EXPECT_LT(r.largest, 2e-5);
        std::printf("%6.0f Hz: latency %5d frames, largest residual over 30 s %.2g\n", rate, r.latency, r.largest);
    }
}

// Ten minutes at the two rates that slipped (every 10 to 30 s): still
// every frame in place and the latency port true at the end.
TEST(MiniHost, TenMinutesKeepTheReportedLatency) {
    for (const double rate : {64000.0, 176400.0}) {
        SCOPED_TRACE(rate);
        const residual r = tone_residual(rate, 600);
        EXPECT_FALSE(r.latency_changed);
        EXPECT_EQ(r.bad, 0) << "first at frame " << r.first_bad;
        EXPECT_LT(r.largest, 2e-5);
        std::printf("%6.0f Hz: latency %5d frames, largest residual over 600 s %.2g\n", rate, r.latency, r.largest);
    }
}

// A first run() of any length, up to 2^20 frames, and runs of every
// length after it allocate nothing at any rate, resampled or not (libsoxr
// grew its buffers inside run() on a first call of 8192 frames or more).
TEST(MiniHost, RunOfAnyLengthAllocatesNothing) {
    constexpr uint32_t kLongest = 1u << 20;
    std::vector<std::vector<float>> ins(8, std::vector<float>(kLongest)), outs(2, std::vector<float>(kLongest));
    const std::vector<float> src = noise(1, kLongest, 21);
    for (auto &c : ins) std::copy(src.begin(), src.end(), c.begin());
    for (const double rate : kCommonRates)
    for (const char *id : {"stereo", "7.1"}) {
        SCOPED_TRACE(rate);
        SCOPED_TRACE(id);
        long count = 0;
        for (const uint32_t first : {8192u, kLongest}) {
            plugin p(by_id(id), rate, false);
            ASSERT_TRUE(p.started());
            p.activate();
            p.connect(ins, outs);
            for (const uint32_t n : {first, 1u, 4095u, 4096u, 4097u, 8191u, 8192u, 12289u, 100000u}) {
                safety::arm_allocation_count();
                p.run_only(n);
                count += safety::disarm_allocation_count();
            }
            EXPECT_EQ(count, 0) << "first run of " << first << " frames; counted by "
                                << safety::allocation_count_method();
        }
        std::printf("%6.0f Hz %s: %ld allocations in runs of up to %u frames\n", rate, id, count, kLongest);
    }
}
