// The effect's own lines, for the renderer's messages.
//
// The renderer links the library's hosted copy: every line the library
// writes goes to ulo::hosted_message (defined in effect_lines.cpp), never
// to standard output, which may carry the rendered audio. While an
// effect_lines lives on a thread, that thread's lines are kept in its fixed
// buffer, joined with "; " (the hook allocates nothing); the informational
// "buffer size :" line of every initialisation is dropped. A line with no
// collector alive goes to standard error, after the program's name.
#pragma once

#include <cstddef>
#include <string>

namespace render {

class effect_lines {
public:
    effect_lines();
    ~effect_lines();
    effect_lines(const effect_lines &) = delete;
    effect_lines &operator=(const effect_lines &) = delete;

    // The lines so far, joined; "no reason given" when there are none.
    std::string joined() const;
    bool empty() const { return len_ == 0; }
    const char *text() const { return text_; }  // joined, "" when empty
    // One line from the library (the hook's work): each of its pieces
    // between newlines without trailing blanks, empty ones left out. What
    // does not fit the buffer is cut.
    void add(const char *line);

private:
    static constexpr size_t kCapacity = 1024;  // four of the library's longest lines
    char text_[kCapacity];
    size_t len_ = 0;
    effect_lines *outer_;
};

// Runs f and returns the effect's lines from it, joined as above.
template <class F>
std::string effect_says(F &&f) {
    effect_lines lines;
    f();
    return lines.joined();
}

}  // namespace render
