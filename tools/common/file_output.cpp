#include "file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ulo_front {

namespace {

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Every byte to fd, through short writes and interrupted calls; false with
// errno set on failure.
bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string reason() { return std::strerror(errno); }

}  // namespace

std::string link_target(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return p;
        const std::string to(buf.data(), static_cast<size_t>(n));
        p = to[0] == '/' ? to : (p.find('/') == std::string::npos ? to : folder_of(p) + "/" + to);
    }
    return p;
}

temp_output::~temp_output() {
    if (!path_.empty()) unlink(path_.c_str());
}

int temp_output::create(const std::string &out) {
    const size_t slash = out.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    if (base.size() > kMaxBase) base.resize(kMaxBase);
    std::string templ = dir + "." + base + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd >= 0) path_ = buf.data();
    return fd;
}

bool temp_output::commit(const std::string &out) {
    struct stat st{};
    if (stat(out.c_str(), &st) == 0) {
        chmod(path_.c_str(), st.st_mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        chmod(path_.c_str(), 0666 & ~mask);
    }
    if (rename(path_.c_str(), out.c_str()) != 0) return false;
    path_.clear();
    return true;
}

std::string write_whole_file(const std::string &path, std::string_view bytes) {
    const std::string target = link_target(path);
    struct stat st{};
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return "it is a folder";
        // A device, a named pipe or a socket: written into, never replaced.
        const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return reason();
        const bool ok = write_all(fd, bytes);
        const std::string why = ok ? "" : reason();
        if (close(fd) != 0 && ok) return reason();
        return why;
    }
    temp_output tmp;
    const int fd = tmp.create(target);
    if (fd < 0) return reason();
    if (!write_all(fd, bytes)) {
        const std::string why = reason();
        close(fd);
        return why;
    }
    if (close(fd) != 0) return reason();
    if (!tmp.commit(target)) return reason();
    return "";
}

}  // namespace ulo_front
