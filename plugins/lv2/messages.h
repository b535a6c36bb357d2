// Where the plugin's lines go: the host's LV2 log where it offers one,
// otherwise standard error; never the host's standard output. The library
// (the hosted copy linked into the plugin) hands its lines to
// ulo::hosted_message on whatever thread called it; the line goes to the
// sink of the instance that made the call (see sink_scope). On the audio
// thread a line is queued, without blocking or allocating, and written
// later: by the host's worker, which run() asks for, or, without one, at
// the next call outside the audio path (activate, deactivate, cleanup).
// Lines beyond the queue's room are dropped, and their number written.
#pragma once

#include <lv2/log/logger.h>

#include <string>

#include "common/line_queue.h"
#include "core/hosted_message.h"

namespace ulo_lv2 {

class message_sink {
public:
    // label: the plugin's name in its lines ("5.1").
    void init(const LV2_Log_Logger &logger, const std::string &label);

    // One line, without its newline. On the audio thread (inside a
    // realtime sink_scope): queued.
    void line(const char *text, bool error = false);
    // Writes what the audio thread queued. Not on the audio thread.
    void flush();
    bool has_queued() const { return !queue_.empty(); }

private:
    void write(const char *text, bool error);
    LV2_Log_Logger logger_{};
    char label_[64] = {};
    ulo_front::line_queue<16, ulo::kSayLineMax> queue_;
};

// Makes `sink` the one that receives the library's lines on this thread
// for the scope's lifetime; `realtime` for run(), whose lines are queued.
class sink_scope {
public:
    sink_scope(message_sink &sink, bool realtime = false);
    ~sink_scope();
    sink_scope(const sink_scope &) = delete;
    sink_scope &operator=(const sink_scope &) = delete;

private:
    message_sink *previous_;
    bool was_realtime_;
};

}  // namespace ulo_lv2
