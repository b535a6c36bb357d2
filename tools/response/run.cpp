#include "run.h"

#include <cmath>
#include <utility>

#include "channels.h"
#include "record_check.h"

namespace response {

using namespace ulo_cues;

namespace {

// The azimuth of the virtual loudspeaker a channel plays on, where it has one.
std::optional<double> azimuth_of(const std::string &channel) {
    if (channel == "FL") return 30.0;
    if (channel == "FR") return -30.0;
    if (channel == "FC") return 0.0;
    if (channel == "BL" || channel == "SL") return 110.0;
    if (channel == "BR" || channel == "SR") return -110.0;
    return std::nullopt;
}

// The head's figures beside the measured ones of r: its ears at the
// source's direction, their cues, and both pairs' third-octave levels,
// deviation and notch. Empty, or why the head had no responses there.
std::string compare_with_head(result_row &r, const reference_head &head, double elevation, double fs,
                              const analysis_settings &as) {
    r.ref = head.at(*r.src.azimuth, elevation, fs);
    if (!r.ref.error.empty()) return r.ref.error;
    r.has_ref = true;
    const pair_view p = near_far(r.ears.left, r.ears.right, r.src.near_is_left);
    const pair_view q = near_far(r.ref.left, r.ref.right, r.src.near_is_left);
    r.rc = analyse(q.near, q.far, fs, as);
    const size_t w = window_samples(as, fs);
    for (int e = 0; e < 2; ++e) {
        r.levels[e] = third_octave_levels_db(e ? p.far : p.near, w, fs);
        r.ref_levels[e] = third_octave_levels_db(e ? q.far : q.near, w, fs);
    }
    r.dev = deviation_from(r.levels[0], r.levels[1], r.ref_levels[0], r.ref_levels[1]);
    r.notch = rear_dip(p.near, w, fs);
    r.ref_notch = rear_dip(q.near, w, fs);
    return "";
}

}  // namespace

std::vector<source_info> sources_of(const std::string &layout, std::vector<uint32_t> &fed) {
    std::vector<source_info> out;
    const ulo_front::named_layout &l = *ulo_front::find_named_layout(layout);
    const std::vector<uint32_t> bits = ulo_front::layout_bits(l);
    const ulo_front::channel_route route = ulo_front::route_layout(l);
    fed.clear();
    for (int k = 0; k < route.count; ++k) {
        const int input = route.order[k];
        bool seen = false;
        for (int j = 0; j < k; ++j) seen = seen || route.order[j] == input;
        if (seen) {
            fed.back() |= 1u << k;  // the same input feeds this channel too
            continue;
        }
        fed.push_back(1u << k);
        source_info s;
        s.name = ulo_front::channel_name(bits[static_cast<size_t>(input)]);
        s.azimuth = azimuth_of(s.name);
        s.near_is_left = !(s.azimuth && *s.azimuth < 0.0);
        out.push_back(s);
    }
    return out;
}

pair_view near_far(const std::vector<double> &l, const std::vector<double> &r, bool near_is_left) {
    return near_is_left ? pair_view{l, r} : pair_view{r, l};
}

refusal effect_record(const options &o, ulo_front::built_record &built) {
    ulo_front::record_request request;
    request.preset = o.preset;
    request.strategy = o.strategy;
    request.settings = o.sets;
    request.ch_mask = o.layout;
    request.sample_rate = o.rate;
    built = ulo_front::build_record(request);
    if (!built.error.empty()) return {2, usage(built.error)};
    // No file is read: the layout is the one --layout names.
    if (std::string e = ulo_front::check_record(built.info, o.mode, {"", "", "layout"}); !e.empty()) return {1, e};
    if (std::string e = ulo_front::check_pass_through(built.info); !e.empty()) return {1, e};
    return {};
}

std::string load_reference(const options &o, std::unique_ptr<reference_head> &head) {
    if (o.reference.empty()) return "";
    head = std::make_unique<reference_head>(o.reference);
    return head->error();
}

std::string measure_sources(const options &o, const vs_info &info, const reference_head *head, results &out) {
    const double elevation = o.elevation ? *o.elevation : 0.0;
    out.fs = o.rate;
    const auto frames = static_cast<int64_t>(std::lround(o.length_ms * 1e-3 * out.fs));
    std::vector<uint32_t> fed;
    const std::vector<source_info> srcs = sources_of(o.layout_name, fed);
    const measurement m = measure(info, o.mode, frames, o.level_dbfs, -72.0, fed);
    if (!m.error.empty()) return m.error;
    out.level_dbfs = m.level_dbfs;

    analysis_settings as;
    as.window_ms = o.window_ms;
    for (size_t k = 0; k < srcs.size(); ++k) {
        result_row r;
        r.src = srcs[k];
        r.ears = m.channels[k];
        const pair_view p = near_far(r.ears.left, r.ears.right, r.src.near_is_left);
        r.c = analyse(p.near, p.far, out.fs, as);
        if (head && r.src.azimuth)
            if (std::string e = compare_with_head(r, *head, elevation, out.fs, as); !e.empty()) return e;
        out.rows.push_back(std::move(r));
    }
    out.window = window_samples(as, out.fs);
    out.freqs = log_frequencies(20.0, out.fs / 2.0, 48);
    return "";
}

front_back front_back_contrast(const std::vector<result_row> &rows) {
    front_back fb;
    for (const auto &r : rows) {
        if (!r.has_ref || !r.src.azimuth) continue;
        if (*r.src.azimuth == 30.0 && !fb.front) fb.front = &r;
        if (*r.src.azimuth == 110.0 && !fb.rear) fb.rear = &r;
    }
    if (fb.front && fb.rear) {
        fb.contrast = contrast_db(fb.front->levels[0], fb.rear->levels[0]);
        fb.ref_contrast = contrast_db(fb.front->ref_levels[0], fb.rear->ref_levels[0]);
        fb.kept_percent = contrast_kept_percent(fb.contrast, fb.ref_contrast);
    }
    return fb;
}

std::string configuration_text(const options &o, const ulo_front::preset &pr) {
    std::string config = std::string(pr.name) + " preset, " + o.layout_name + ", " + std::to_string(o.rate) +
                         " Hz, mode " + std::to_string(o.mode);
    if (o.strategy) config += std::string(", strategy ") + ulo_front::strategy_word(*o.strategy);
    for (const auto &t : o.set_texts) config += ", " + t;
    return config;
}

}  // namespace response
