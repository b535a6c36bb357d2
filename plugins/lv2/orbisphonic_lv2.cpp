// The LV2 plugins: the effect on float audio ports, one plugin per named
// input layout (plugin_desc.h), its inputs in that layout's order.
//
// Memory: instantiate allocates everything (the effect's block and the
// word buffers); run allocates nothing, takes no lock and handles any
// block length by calling the effect on at most ULO_VS_MAX_FRAMES frames
// at a time. A change of a control that needs the effect initialised again
// fades the effect out, initialises it and fades it back in, with the plain
// down-mix filling in meanwhile; with the host's worker the initialisation
// (and the line the library prints for it) happens on the host's worker
// thread, otherwise between two blocks in run.
//
// Lines: the plugin carries its own copy of the library, whose lines reach
// the instance's message sink (messages.h), never the host's standard
// output.
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "common/block_runner.h"
#include "common/presets.h"
#include "common/rates.h"
#include "common/record.h"
#include "common/record_check.h"
#include "common/samples.h"
#include "messages.h"
#include "plugin_desc.h"
#include "rate_bridge.h"

namespace ulo_lv2 {

namespace {

using ulo_front::block_runner;
using ulo_front::effect_config;

constexpr int kChunk = ULO_VS_MAX_FRAMES;
// Host rates the plugin runs the effect at: ulo_front::kHostRates (44100
// and 48000 Hz directly, others resampled to 48000 Hz and back).
constexpr int kGainGlide = 1024;  // frames over which the output gain follows its control

// What the worker sends back: the settings it initialised and the refusal.
struct init_reply {
    effect_config config;
    char error[240];
};

struct instance {
    const plugin_desc *desc = nullptr;
    int channels = 0;     // input ports
    int fx_channels = 0;  // channels of the effect's frame
    int32_t rate = 0;
    block_runner runner{ulo_front::off_signal::downmix};
    std::vector<int32_t> in_words, out_words;
    const float *in[ulo_front::kMaxChannels] = {};
    float *out[2] = {};
    const float *ctl[std::size(kControls)] = {};  // by control id; null if the host did not connect one
    float gain = 1.0f, gain_target = 1.0f, gain_step = 0.0f, gain_db = 0.0f;
    bool fresh = true;
    LV2_Log_Logger logger{};
    message_sink sink;
    LV2_Worker_Schedule *worker = nullptr;
    // Host rates other than 44100 and 48000 Hz: the effect runs at 48000 Hz
    // between two resamplers. Outside the rates the plugin takes it plays
    // the plain down-mix, without the effect.
    std::unique_ptr<rate_bridge> bridge;
    bool no_effect = false;
    ulo_front::downmix mix{ulo_front::kMaskStereo};
    float *latency = nullptr;  // the latency port, if connected
    double host_rate = 0;
    bool bridge_used = false;  // run since the resamplers started: start them again on activate
    // A request to write the queued lines is with the worker: set by run()
    // when it asks, cleared by the worker when it takes the request, before
    // it writes (a line queued after that asks again), so that neither the
    // reply nor its delivery matters.
    std::atomic<bool> flush_asked{false};
};

// The worker request that writes the lines run() queued (an initialisation
// request carries a whole effect_config).
constexpr uint8_t kFlushRequest = 1;

float value(const instance &s, control id) {
    const control_port &c = kControls[static_cast<int>(id)];
    const float *p = s.ctl[static_cast<int>(id)];
    if (!p || !has_control(*s.desc, c)) return c.def;
    const float v = *p;
    if (!(v == v)) return c.def;  // NaN
    return std::clamp(v, c.min, c.max);
}

int choice(const instance &s, control id) { return static_cast<int>(std::lround(value(s, id))); }

// A Q15 gain trimmed by the control's dB; the lowest value is off.
int16_t trimmed(int16_t gain, float db) {
    if (db <= kTrimMinDb) return 0;
    return ulo_front::q15_scaled(gain, db);
}

// The settings the controls ask for: the preset's record for this layout
// and rate, the strategy, the trims applied to both modes, the mode.
effect_config config_from_controls(const instance &s) {
    const bool stereo = s.desc->mask == ulo_front::kMaskStereo;
    int32_t strategy = ULO_VS_STRATEGY_HEADPHONE;
    if (stereo) {
        const int st = choice(s, control::strategy);
        strategy = st == 1 ? ULO_VS_STRATEGY_SPEAKER : st >= 2 ? ULO_VS_STRATEGY_PASS_THROUGH : ULO_VS_STRATEGY_HEADPHONE;
    }
    const int pr = stereo ? choice(s, control::preset) : 0;
    ulo_front::record_request r;
    if (pr != 0) r.preset = ulo_front::presets()[static_cast<size_t>(pr - 1)].name;
    r.strategy = strategy;
    r.ch_mask = s.desc->mask;
    r.sample_rate = s.rate;
    effect_config c;
    c.info = ulo_front::build_record(r).info;  // the names come from the table: no error
    const float front = value(s, control::front_ambience), rear = value(s, control::rear_ambience),
                direct = value(s, control::direct), cross = value(s, control::crossfeed),
                level = value(s, control::effect_level);
    for (int m = 0; m < 2; ++m) {
        c.info.delay_gain_front[m] = trimmed(c.info.delay_gain_front[m], front);
        c.info.delay_gain_back[m] = trimmed(c.info.delay_gain_back[m], rear);
        c.info.direct_gain[m] = trimmed(c.info.direct_gain[m], direct);
        // The cross gain is 32767 minus cross_level.
        c.info.cross_level[m] = static_cast<int16_t>(32767 - trimmed(static_cast<int16_t>(32767 - c.info.cross_level[m]), cross));
        c.info.post_gain[m] = trimmed(c.info.post_gain[m], level);
    }
    c.mode = choice(s, control::mode);
    c.level = value(s, control::level_match) > 0.5f ? ulo_front::level_mode::matched : ulo_front::level_mode::library;
    c.mono_input = s.desc->channels() == 1;
    return c;
}

void follow_output_gain(instance &s) {
    const float db = value(s, control::output_gain);
    if (db == s.gain_db) return;
    s.gain_db = db;
    s.gain_target = db == 0.0f ? 1.0f : std::pow(10.0f, db / 20.0f);
    s.gain_step = (s.gain_target - s.gain) / kGainGlide;
}

// The host's features the plugin uses; any of them may be missing.
struct host_features {
    LV2_URID_Map *map = nullptr;
    LV2_Log_Log *log = nullptr;
    LV2_Worker_Schedule *worker = nullptr;
};

host_features find_features(const LV2_Feature *const *features) {
    host_features f;
    for (int i = 0; features && features[i]; ++i) {
        const char *uri = features[i]->URI;
        void *data = features[i]->data;
        if (!std::strcmp(uri, LV2_URID__map)) f.map = static_cast<LV2_URID_Map *>(data);
        if (!std::strcmp(uri, LV2_LOG__log)) f.log = static_cast<LV2_Log_Log *>(data);
        if (!std::strcmp(uri, LV2_WORKER__schedule)) f.worker = static_cast<LV2_Worker_Schedule *>(data);
    }
    return f;
}

const plugin_desc *find_plugin(const char *uri) {
    const plugin_desc *desc = nullptr;
    for (const auto &p : plugins())
        if (p.uri() == uri) desc = &p;
    return desc;
}

// How the plugin meets the host's rate. The rate is checked as the host's
// double: a rate far outside the range must not wrap into it on the way to
// an integer.
struct rate_plan {
    double host;
    bool in_range;        // the plugin runs the effect at this rate
    bool direct;          // the effect takes the rate itself, else it runs between two resamplers
    int32_t effect_rate;  // the rate the effect runs at
};

rate_plan plan_rate(double rate) {
    const bool in_range = ulo_front::kHostRates.holds(rate);
    const int32_t r = in_range ? static_cast<int32_t>(std::lround(rate)) : 0;
    const bool direct = ulo_front::effect_takes_rate(r);
    return {rate, in_range, direct, direct ? r : ulo_front::kEffectRate};
}

// The resamplers for a rate the effect does not take; without them the
// instance plays the down-mix.
void start_bridge(instance &s, const plugin_desc &desc, double rate, LV2_Log_Logger &logger) {
    s.bridge = std::make_unique<rate_bridge>();
    const std::string e = s.bridge->start(rate, desc.route.count);
    if (e.empty()) return;
    lv2_log_error(&logger, "Orbisphonic virtual surround (%s): cannot resample %.0f Hz: %s\n", desc.label.c_str(),
                  rate, e.c_str());
    s.bridge.reset();
    s.no_effect = true;
}

// All the memory the plugin uses, allocated here once: the instance, its
// word buffers and the resamplers it needs. Null if there is not enough.
instance *allocate_instance(const plugin_desc &desc, const rate_plan &plan, LV2_Log_Logger &logger) {
    instance *s = nullptr;
    try {
        s = new instance;
        s->in_words.resize(static_cast<size_t>(kChunk) * static_cast<size_t>(desc.route.count));
        s->out_words.resize(static_cast<size_t>(kChunk) * 2);
        if (plan.in_range && !plan.direct) start_bridge(*s, desc, plan.host, logger);
    } catch (const std::bad_alloc &) {
        delete s;
        lv2_log_error(&logger, "Orbisphonic virtual surround (%s): not enough memory to start\n", desc.label.c_str());
        return nullptr;
    }
    return s;
}

// A rate outside the plugin's range: the host expects an instance, and it
// gets one that plays the down-mix.
void refuse_rate(instance &s, const plugin_desc &desc, double rate, LV2_Log_Logger &logger) {
    lv2_log_error(&logger,
                  "Orbisphonic virtual surround (%s): cannot run the effect at %.0f Hz; it runs at %lld to "
                  "%lld Hz. Playing a plain stereo down-mix instead.\n",
                  desc.label.c_str(), rate, static_cast<long long>(ulo_front::kHostRates.lowest),
                  static_cast<long long>(ulo_front::kHostRates.highest));
    s.no_effect = true;
}

// Behind the resamplers the level stage's delay is made a whole number of
// the host's frames: a multiple of this many frames at 48000 Hz.
int latency_multiple(double rate) {
    const auto host = static_cast<int64_t>(rate);
    if (static_cast<double>(host) != rate) return 1;
    return static_cast<int>(ulo_front::kEffectRate / std::gcd(host, int64_t{ulo_front::kEffectRate}));
}

// The instance's layout, rate, lines and worker, and how its runner runs.
void settle_instance(instance &s, const plugin_desc &desc, const rate_plan &plan, const LV2_Log_Logger &logger,
                     LV2_Worker_Schedule *worker) {
    s.mix = ulo_front::downmix(desc.mask);
    s.desc = &desc;
    s.channels = desc.channels();
    s.fx_channels = desc.route.count;
    s.rate = plan.effect_rate;
    s.host_rate = plan.host;
    s.logger = logger;
    s.sink.init(logger, desc.label);
    s.worker = worker;
    s.runner.set_deferred_init(worker != nullptr);
    // The level stage (matched gain and true-peak limiter) always runs, so
    // the latency does not change with the level control.
    s.runner.set_level_stage(true);
    if (s.bridge) s.runner.set_latency_multiple(latency_multiple(plan.host));
}

LV2_Handle instantiate(const LV2_Descriptor *d, double rate, const char *, const LV2_Feature *const *features) {
    const host_features f = find_features(features);
    LV2_Log_Logger logger{};
    lv2_log_logger_init(&logger, f.map, f.log);  // without the host's log: standard error
    const plugin_desc *desc = find_plugin(d->URI);
    if (!desc) return nullptr;
    const rate_plan plan = plan_rate(rate);
    instance *s = allocate_instance(*desc, plan, logger);
    if (!s) return nullptr;
    if (!plan.in_range) refuse_rate(*s, *desc, rate, logger);
    settle_instance(*s, *desc, plan, logger, f.worker);
    return s;
}

void connect_port(LV2_Handle h, uint32_t port, void *data) {
    instance &s = *static_cast<instance *>(h);
    const uint32_t n = static_cast<uint32_t>(s.channels);
    if (port < n) {
        s.in[port] = static_cast<const float *>(data);
        return;
    }
    if (port < n + 2) {
        s.out[port - n] = static_cast<float *>(data);
        return;
    }
    uint32_t k = n + 2;
    for (const auto &c : kControls) {
        if (!has_control(*s.desc, c)) continue;
        if (k++ == port) s.ctl[static_cast<int>(c.id)] = static_cast<const float *>(data);
    }
    if (port == k) s.latency = static_cast<float *>(data);  // the last port
}

// Host frames by which the output lags the input: the level stage's
// look-ahead (at the effect's rate, a whole number of host frames) and the
// resamplers' delay; none while the plugin plays the down-mix alone.
int64_t latency_frames(const instance &s) {
    if (s.no_effect) return 0;
    if (!s.bridge) return s.runner.latency();
    return s.bridge->latency() + std::llround(s.runner.latency() * s.host_rate / ulo_front::kEffectRate);
}

void report(instance &s, const std::string &error) {
    if (!error.empty()) s.sink.line(error.c_str(), true);
}

void effect_at_48k(void *context, const int32_t *in, int32_t *out, int frames) {
    static_cast<instance *>(context)->runner.process(in, out, frames);
}

void activate(LV2_Handle h) {
    instance &s = *static_cast<instance *>(h);
    const sink_scope lines(s.sink);
    if (s.bridge && s.bridge_used) {
        // Fresh resamplers: nothing of the signal before the pause.
        auto fresh = std::make_unique<rate_bridge>();
        if (fresh->start(s.host_rate, s.fx_channels).empty()) s.bridge = std::move(fresh);
        s.bridge_used = false;
    }
    report(s, s.runner.start(config_from_controls(s), value(s, control::enabled) > 0.5f));
    s.fresh = true;
    s.gain_db = value(s, control::output_gain);
    s.gain = s.gain_target = s.gain_db == 0.0f ? 1.0f : std::pow(10.0f, s.gain_db / 20.0f);
    s.gain_step = 0;
}

// The controls for the coming block: the settings and the switch go to the
// runner (which fades to a change), the output gain starts its glide.
// Nothing was heard before the first block: what was set by then applies at
// once, without a fade.
void take_controls(instance &s) {
    const effect_config want = config_from_controls(s);
    const bool enabled = value(s, control::enabled) > 0.5f;
    if (s.fresh && (!ulo_front::same_config(want, s.runner.current()) || enabled != !s.runner.off())) {
        s.runner.set_deferred_init(false);
        report(s, s.runner.start(want, enabled));
        s.runner.set_deferred_init(s.worker != nullptr);
    }
    s.runner.request(want);
    s.runner.set_enabled(enabled);
    follow_output_gain(s);
    if (s.fresh) {
        s.gain = s.gain_target;
        s.gain_step = 0;
    }
    s.fresh = false;
}

// Each channel of the effect's frame from its input port (a side pair
// feeds the rear pair, mono both sides), `n` frames from `done` on; an
// unconnected port is silence.
void words_from_inputs(instance &s, uint32_t done, uint32_t n) {
    const int ch = s.fx_channels;
    const int *order = s.desc->route.order;
    int32_t *w = s.in_words.data();
    for (int c = 0; c < ch; ++c) {
        const float *src = s.in[order[c]];
        for (uint32_t f = 0; f < n; ++f)
            w[static_cast<size_t>(f) * ch + c] = src ? ulo_front::word_from_float(src[done + f]) : 0;
    }
}

// `n` frames of input words into stereo words: the plain down-mix, the
// effect behind the resamplers, or the effect itself.
void process_words(instance &s, uint32_t n) {
    const int32_t *w = s.in_words.data();
    int32_t *o = s.out_words.data();
    if (s.no_effect) {
        for (uint32_t f = 0; f < n; ++f)
            s.mix.frame(w + static_cast<size_t>(f) * s.fx_channels, o[2 * f], o[2 * f + 1]);
    } else if (s.bridge) {
        s.bridge->process(w, o, static_cast<int>(n), effect_at_48k, &s);
        s.bridge_used = true;
    } else {
        s.runner.process(w, o, n);
    }
}

// One frame's step of the output gain's glide towards its target.
void glide_gain(instance &s) {
    if (s.gain_step == 0.0f) return;
    s.gain += s.gain_step;
    if ((s.gain_step > 0) == (s.gain >= s.gain_target)) {
        s.gain = s.gain_target;
        s.gain_step = 0;
    }
}

// The stereo words to the output ports at the output gain, `n` frames from
// `done` on.
void outputs_from_words(instance &s, uint32_t done, uint32_t n) {
    const int32_t *o = s.out_words.data();
    float *left = s.out[0], *right = s.out[1];
    for (uint32_t f = 0; f < n; ++f) {
        glide_gain(s);
        if (left) left[done + f] = ulo_front::float_from_word(o[2 * f]) * s.gain;
        if (right) right[done + f] = ulo_front::float_from_word(o[2 * f + 1]) * s.gain;
    }
}

// What the worker does for the audio thread: an initialisation the runner
// waits for, and writing the lines queued meanwhile.
void hand_to_worker(instance &s) {
    if (!s.worker) return;
    if (s.runner.pending_init()) {
        const effect_config &c = s.runner.config_to_init();
        if (s.worker->schedule_work(s.worker->handle, sizeof c, &c) != LV2_WORKER_SUCCESS) {
            // No room in the host's queue: initialise here instead.
            s.runner.init_finished(c, s.runner.init_handle(c));
        }
    }
    if (s.sink.has_queued() && !s.flush_asked.exchange(true, std::memory_order_acq_rel)) {
        if (s.worker->schedule_work(s.worker->handle, 1, &kFlushRequest) != LV2_WORKER_SUCCESS)
            s.flush_asked.store(false, std::memory_order_relaxed);
    }
}

void run(LV2_Handle h, uint32_t frames) {
    instance &s = *static_cast<instance *>(h);
    const sink_scope lines(s.sink, true);
    take_controls(s);
    if (s.latency) *s.latency = static_cast<float>(latency_frames(s));
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min<uint32_t>(frames - done, kChunk);
        words_from_inputs(s, done, n);
        process_words(s, n);
        outputs_from_words(s, done, n);
        done += n;
    }
    hand_to_worker(s);
}

void deactivate(LV2_Handle h) { static_cast<instance *>(h)->sink.flush(); }

void cleanup(LV2_Handle h) {
    instance *s = static_cast<instance *>(h);
    s->sink.flush();
    delete s;
}

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle rh,
                       uint32_t size, const void *data) {
    instance &s = *static_cast<instance *>(h);
    const sink_scope lines(s.sink);
    if (size == 1) {
        // Read-modify-write: a line run() queued before it saw the flag set
        // is seen by the flush that follows.
        s.flush_asked.exchange(false, std::memory_order_acq_rel);
        s.sink.flush();
        return respond(rh, 1, &kFlushRequest);
    }
    if (size != sizeof(effect_config)) return LV2_WORKER_ERR_UNKNOWN;
    init_reply reply{};
    std::memcpy(&reply.config, data, sizeof reply.config);
    const std::string error = s.runner.init_handle(reply.config);
    std::snprintf(reply.error, sizeof reply.error, "%s", error.c_str());
    return respond(rh, sizeof reply, &reply);
}

LV2_Worker_Status work_response(LV2_Handle h, uint32_t size, const void *data) {
    instance &s = *static_cast<instance *>(h);
    const sink_scope lines(s.sink, true);  // called in the audio thread's context
    if (size == 1) return LV2_WORKER_SUCCESS;  // the worker cleared flush_asked
    if (size != sizeof(init_reply)) return LV2_WORKER_ERR_UNKNOWN;
    init_reply reply;
    std::memcpy(&reply, data, sizeof reply);
    s.runner.init_finished(reply.config, reply.error);
    if (reply.error[0]) s.sink.line(reply.error, true);
    return LV2_WORKER_SUCCESS;
}

const void *extension_data(const char *uri) {
    static const LV2_Worker_Interface worker = {work, work_response, nullptr};
    if (!std::strcmp(uri, LV2_WORKER__interface)) return &worker;
    return nullptr;
}

}  // namespace

}  // namespace ulo_lv2

namespace {

struct descriptors {
    std::vector<std::string> uris;
    std::vector<LV2_Descriptor> d;
    descriptors() {
        for (const auto &p : ulo_lv2::plugins()) uris.push_back(p.uri());
        for (const auto &u : uris)
            d.push_back({u.c_str(), ulo_lv2::instantiate, ulo_lv2::connect_port, ulo_lv2::activate, ulo_lv2::run,
                         ulo_lv2::deactivate, ulo_lv2::cleanup, ulo_lv2::extension_data});
    }
};

}  // namespace

// (LV2_SYMBOL_EXPORT carries the extern "C" itself.)
LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    static const descriptors all;
    return index < all.d.size() ? &all.d[index] : nullptr;
}
