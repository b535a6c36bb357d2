// say.cpp - the library's lines: standard output, or the hosted sink.
#include "core/say.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ulo {

#ifdef ULO_HOSTED_MESSAGES

void say(const char *line) { hosted_message(line); }

void sayf(const char *format, ...) {
    char buf[kSayLineMax];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    // The sink takes lines: the format's own newline is dropped.
    std::size_t len = std::strlen(buf);
    while (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
    hosted_message(buf);
}

#else

void say(const char *line) { std::puts(line); }

void sayf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

#endif

}  // namespace ulo
