// hosted_message.h - the hook of the hosted copy: the one library header a
// front-end that shares its process with a host (a plugin) includes.
//
// The hosted copy of the library's objects (built with ULO_HOSTED_MESSAGES)
// hands each of its lines to ulo::hosted_message instead of standard
// output: formatted on the stack, without its trailing newline, cut to
// kSayLineMax - 1 characters. The front-end that links that copy defines
// the function. It is called on the calling thread, audio thread included:
// it must neither block nor allocate.
#pragma once

namespace ulo {

// The longest line the hook receives, its terminating NUL included; longer
// ones are cut.
inline constexpr int kSayLineMax = 256;

// Defined by the front-end that links the hosted copy.
void hosted_message(const char *line);

}  // namespace ulo
