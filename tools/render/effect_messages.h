// The effect reports its failures as lines on standard output; the tools
// catch them and pass them on as one line of their own on standard error.
#pragma once

#include <functional>
#include <string>

namespace render {

// Runs f with standard output going to a temporary file and returns what was
// written there.
std::string capture_stdout(const std::function<void()> &f);

// The effect's failure lines joined into one, without the informational
// buffer-size line that every initialisation prints.
std::string effect_message(const std::string &captured);

}  // namespace render
