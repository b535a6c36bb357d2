#include "messages.h"

#include <cstdio>

namespace ulo_lv2 {

namespace {
// The sink of the plugin call running on this thread. Initial-exec: in a
// shared object loaded at run time the default model may allocate on a
// thread's first access, and the first access may be on the audio thread.
thread_local message_sink *tl_sink __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool tl_realtime __attribute__((tls_model("initial-exec"))) = false;
}  // namespace

void message_sink::init(const LV2_Log_Logger &logger, const std::string &label) {
    logger_ = logger;
    std::snprintf(label_, sizeof label_, "%s", label.c_str());
}

void message_sink::write(const char *text, bool error) {
    // lv2_log_* write to standard error where the host offers no log.
    if (error)
        lv2_log_error(&logger_, "Orbisphonic virtual surround (%s): %s\n", label_, text);
    else
        lv2_log_note(&logger_, "Orbisphonic virtual surround (%s): %s\n", label_, text);
}

void message_sink::line(const char *text, bool error) {
    if (tl_realtime) {
        // Errors and notes share the queue; what the queue drops is counted.
        queue_.push(text);
        (void)error;
        return;
    }
    flush();
    write(text, error);
}

void message_sink::flush() {
    const uint32_t dropped = queue_.drain([this](const char *text) { write(text, false); });
    if (dropped != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%u more lines while processing were dropped", dropped);
        write(buf, false);
    }
}

sink_scope::sink_scope(message_sink &sink, bool realtime) : previous_(tl_sink), was_realtime_(tl_realtime) {
    tl_sink = &sink;
    tl_realtime = realtime;
}

sink_scope::~sink_scope() {
    tl_sink = previous_;
    tl_realtime = was_realtime_;
}

}  // namespace ulo_lv2

// The hosted library's lines: to the calling instance's sink; a line from
// no plugin call (there is none today) to standard error.
void ulo::hosted_message(const char *line) {
    if (ulo_lv2::tl_sink) {
        ulo_lv2::tl_sink->line(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line);
}
