// platform.h - what the driver needs from its platform: the debug-dump
// switch, where the dump files go, and appending to them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ulo {

// Reads the switch "orbisphonic.swip.dump" (an Android system property; an
// environment variable of the same name elsewhere), default "0", and returns
// whether atoi of its value is 1. Read afresh on every call.
bool dump_enabled();

// Writes the path of the dump file name (e.g. "Orbisphonic_In.pcm") into
// buf. On Android the folder is always "/sdcard/ulolog/audio_dump";
// elsewhere the environment variable ORBISPHONIC_DUMP_DIR, when set and not
// empty, replaces it. Returns false if the path does not fit.
bool dump_path(char *buf, size_t size, const char *file_name);

// Appends words 4-byte samples to the named dump file; a path that does not
// fit or a file that does not open is skipped silently.
void dump_append(const char *file_name, const int32_t *data, int32_t words);

}  // namespace ulo
