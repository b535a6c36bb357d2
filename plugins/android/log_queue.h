// The library's lines inside the effect library: never written on the
// caller's thread. Each line is copied into one of a few fixed slots (no
// allocation, no lock, no system call, so the audio thread may print too);
// the queue is written to the log by flush_library_lines(), which the
// effect calls at the end of the commands that come from the framework's
// other threads (INIT, parameters), and when an instance is created or
// released. When all
// slots are taken a line is dropped and counted, and the count is logged
// with the next flush.
#pragma once

namespace orbis_android {

// Writes the queued lines, oldest first, and the count of dropped ones.
// Any thread but the audio thread; may run beside producers and other
// flushes.
void flush_library_lines();

// One line to the platform's log (standard error off the device).
void log_line(const char *line);

}  // namespace orbis_android
