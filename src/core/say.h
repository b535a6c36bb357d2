// say.h - where the library's lines go.
//
// The shared library writes every message to standard output (puts and
// printf), as its hosts expect. A front-end that shares a process with
// someone else's standard output (a plugin inside a host) links its own
// copy of the library's objects, built with ULO_HOSTED_MESSAGES; there each
// line, formatted on the stack and without its trailing newline, goes to
// ulo::hosted_message (core/hosted_message.h), which that front-end
// defines. Nothing is allocated either way.
#pragma once

#include "core/hosted_message.h"

namespace ulo {

// One line, as puts writes it (the newline is added).
void say(const char *line);

// One formatted line, as printf writes it (the format carries its newline).
void sayf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ulo
