// platform.cpp - the only file that knows which platform it runs on.
#include "core/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef __ANDROID__
#include <sys/system_properties.h>
#endif

namespace ulo {

namespace {
constexpr const char *kDumpSwitch = "orbisphonic.swip.dump";
constexpr const char *kDumpDir = "/sdcard/ulolog/audio_dump";
}  // namespace

#ifdef __ANDROID__

// The property service's own call in libc (what property_get wraps), so
// the library needs nothing beyond the NDK; an absent property reads as the
// default "0".
bool dump_enabled() {
    char value[PROP_VALUE_MAX] = "0";
    if (__system_property_get(kDumpSwitch, value) <= 0) {
        value[0] = '0';
        value[1] = '\0';
    }
    return std::atoi(value) == 1;
}

bool dump_path(char *buf, size_t size, const char *file_name) {
    const int n = std::snprintf(buf, size, "%s/%s", kDumpDir, file_name);
    return n > 0 && static_cast<size_t>(n) < size;
}

#else

// Called once per process call: the usual values (unset, empty, one
// character) are answered without the parse, which gives the same result
// as atoi for them; everything else goes through atoi itself.
bool dump_enabled() {
    const char *value = std::getenv(kDumpSwitch);
    if (value == nullptr || value[0] == '\0') return false;  // atoi gives 0
    if (value[1] == '\0') return value[0] == '1';            // one character: 1 only for "1"
    return std::atoi(value) == 1;
}

bool dump_path(char *buf, size_t size, const char *file_name) {
    const char *dir = std::getenv("ORBISPHONIC_DUMP_DIR");
    if (dir == nullptr || dir[0] == '\0') dir = kDumpDir;
    const int n = std::snprintf(buf, size, "%s/%s", dir, file_name);
    return n > 0 && static_cast<size_t>(n) < size;
}

#endif

// Plain descriptor calls rather than stdio, which would allocate a FILE and
// its buffer on every call.
void dump_append(const char *file_name, const int32_t *data, int32_t words) {
    char path[512];
    if (!dump_path(path, sizeof path, file_name)) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char *p = reinterpret_cast<const char *>(data);
    size_t left = words > 0 ? static_cast<size_t>(words) * 4 : 0;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk ends this dump, as a short fwrite would
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace ulo
