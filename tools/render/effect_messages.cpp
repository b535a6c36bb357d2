/*
 * Catches what a call prints by pointing the standard output descriptor at a temporary file, then
 * boils the text down to one line for a message. The redirection holds for the whole process, so
 * output from other threads is caught too. An empty capture becomes "no reason given".
 */
#include "effect_messages.h"

#include <unistd.h>

#include <cstdio>

namespace render {

std::string capture_stdout(const std::function<void()> &f) {
    // Sends text already buffered to the real output, or it would end up in the capture.
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    const int saved = tmp ? dup(STDOUT_FILENO) : -1;
    if (!tmp || saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (tmp) std::fclose(tmp);
        // Without a redirection f still runs, once, and its output goes where it normally would.
        f();
        return "";
    }
    f();
    // Must precede the dup2 back, or f's buffered text would reach the real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

std::string effect_message(const std::string &captured) {
    std::string joined;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line.rfind("buffer size :", 0) == 0) continue;
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    return joined.empty() ? "no reason given" : joined;
}

}  // namespace render
