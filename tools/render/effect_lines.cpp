#include "effect_lines.h"

#include <cstdio>
#include <cstring>

#include "core/hosted_message.h"
#include "options.h"

namespace render {

namespace {
thread_local effect_lines *tl_lines = nullptr;  // the innermost collector of this thread
}  // namespace

effect_lines::effect_lines() : outer_(tl_lines) {
    text_[0] = '\0';
    tl_lines = this;
}

effect_lines::~effect_lines() { tl_lines = outer_; }

std::string effect_lines::joined() const { return len_ == 0 ? "no reason given" : std::string(text_, len_); }

void effect_lines::add(const char *line) {
    constexpr char kBufferSize[] = "buffer size :";
    for (const char *p = line;;) {
        const char *end = std::strchr(p, '\n');
        if (!end) end = p + std::strlen(p);
        const char *last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\r' || last[-1] == '\t')) --last;
        const size_t n = static_cast<size_t>(last - p);
        constexpr size_t kPrefix = sizeof kBufferSize - 1;
        const bool informational = n >= kPrefix && std::memcmp(p, kBufferSize, kPrefix) == 0;
        const size_t sep = len_ > 0 ? 2 : 0;
        if (n > 0 && !informational && len_ + sep < kCapacity - 1) {  // else empty, dropped or full
            std::memcpy(text_ + len_, "; ", sep);
            len_ += sep;
            const size_t take = n < kCapacity - 1 - len_ ? n : kCapacity - 1 - len_;
            std::memcpy(text_ + len_, p, take);
            len_ += take;
            text_[len_] = '\0';
        }
        if (*end == '\0') break;
        p = end + 1;
    }
}

}  // namespace render

// The hosted library's lines: to the collector of the current call, else to
// standard error; never to standard output.
void ulo::hosted_message(const char *line) {
    if (render::tl_lines) {
        render::tl_lines->add(line);
        return;
    }
    render::effect_lines alone;  // the same cleaning, on the stack
    alone.add(line);
    if (!alone.empty()) std::fprintf(stderr, "%s: the effect says: %s\n", render::kProgram, alone.text());
}
