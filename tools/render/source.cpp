#include "source.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base.h"

namespace render {

byte_source::~byte_source() {
    if (own_ && fd_ >= 0) close(fd_);
}

void byte_source::open_file(int fd, uint64_t size, bool own) {
    fd_ = fd;
    own_ = own;
    stream_ = false;
    file_size_ = size;
}

void byte_source::open_stream(int fd, bool own) {
    fd_ = fd;
    own_ = own;
    stream_ = true;
}

// Waits until the stream has bytes or has ended, looking at the stop flag
// four times a second: a signal that came just before the wait ends it too.
bool byte_source::wait_readable() const {
    for (;;) {
        if (g_stop) {
            errno = EINTR;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, 250);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let read() say what is wrong
    }
}

bool byte_source::fill(uint64_t n) const {
    if (!stream_ || eof_ || front_ > head_.size()) return true;  // past the head nothing is kept
    n = std::min(n, kMaxHead);
    char buf[1 << 16];
    while (head_.size() < n) {
        if (!wait_readable()) return false;
        const ssize_t r = ::read(fd_, buf, std::min<size_t>(sizeof buf, n - head_.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {
            eof_ = true;
            break;
        }
        head_.append(buf, static_cast<size_t>(r));
        front_ = head_.size();
    }
    return true;
}

bool byte_source::spool() {
    std::FILE *tmp = std::tmpfile();
    if (!tmp) return false;
    const int fd = dup(fileno(tmp));
    std::fclose(tmp);
    if (fd < 0) return false;
    auto put = [fd](const char *p, size_t n) { return write_all(fd, p, n); };
    bool ok = put(head_.data(), head_.size());
    uint64_t size = head_.size();
    std::vector<char> buf(1 << 16);
    while (ok && !eof_) {
        if (!wait_readable()) {
            ok = false;
            break;
        }
        const ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
        } else if (r == 0) {
            eof_ = true;
        } else {
            ok = put(buf.data(), static_cast<size_t>(r));
            size += static_cast<uint64_t>(r);
        }
    }
    if (!ok) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    if (own_) close(fd_);
    head_.clear();
    head_.shrink_to_fit();
    open_file(fd, size, true);
    return true;
}

uint64_t byte_source::size() const { return stream_ ? (eof_ ? head_.size() : kUnknownSize) : file_size_; }

std::string byte_source::at(uint64_t offset, uint64_t n) const {
    if (stream_) {
        if (offset + n > head_.size() && !fill(offset + n)) return "";
        if (offset >= head_.size()) return "";
        return head_.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min<uint64_t>(n, head_.size() - offset)));
    }
    if (offset >= file_size_) return "";
    std::string b(static_cast<size_t>(std::min(n, file_size_ - offset)), '\0');
    size_t got = 0;
    while (got < b.size()) {
        const ssize_t r = pread(fd_, b.data() + got, b.size() - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR && !g_stop) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
}

// Bytes from `offset`: from the file, from the head, or from the stream's
// front, skipping forward as far as needed. A stream cannot go back past
// its head.
sf_count_t byte_source::read_at(uint64_t offset, void *to, sf_count_t n) {
    auto *out = static_cast<char *>(to);
    sf_count_t got = 0;
    if (!stream_) {
        while (got < n) {
            const ssize_t r = pread(fd_, out + got, static_cast<size_t>(n - got), static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR && !g_stop) continue;
            if (r <= 0) break;
            got += r;
        }
    } else {
        if (offset < head_.size()) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), head_.size() - offset));
            std::memcpy(out, head_.data() + offset, take);
            got = static_cast<sf_count_t>(take);
        }
        const uint64_t at = offset + static_cast<uint64_t>(got);
        if (got < n && at < front_) lost_ = true;
        if (got < n && at >= front_ && !eof_) {
            char skip[1 << 16];
            while (front_ < at) {  // a seek forward: the bytes between are passed over
                const ssize_t r = read_front(skip, static_cast<size_t>(std::min<uint64_t>(sizeof skip, at - front_)));
                if (r <= 0) {
                    eof_ = r == 0;
                    return got;
                }
                front_ += static_cast<uint64_t>(r);
            }
            while (got < n) {
                const ssize_t r = read_front(out + got, static_cast<size_t>(n - got));
                if (r <= 0) {
                    eof_ = r == 0;
                    break;
                }
                got += r;
                front_ += static_cast<uint64_t>(r);
            }
        }
    }
    for (const patch_bytes &p : patches_) {
        for (size_t i = 0; i < p.bytes.size(); ++i) {
            const uint64_t pos = p.offset + i;
            if (pos >= offset && pos < offset + static_cast<uint64_t>(got)) out[pos - offset] = p.bytes[i];
        }
    }
    return got;
}

ssize_t byte_source::read_front(char *to, size_t n) {
    if (trailer_.empty()) {
        for (;;) {
            if (!wait_readable()) return -1;
            const ssize_t r = ::read(fd_, to, n);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    char buf[1 << 16];
    while (!ahead_end_ && ahead_.size() - ahead_pos_ < n + kHoldBack) {
        if (!wait_readable()) return -1;
        const ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            ahead_end_ = true;
            const size_t at = ahead_.find(trailer_, ahead_pos_);
            if (at != std::string::npos) ahead_.resize(at);
            break;
        }
        if (ahead_pos_ > kHoldBack) {
            ahead_.erase(0, ahead_pos_);
            ahead_pos_ = 0;
        }
        ahead_.append(buf, static_cast<size_t>(r));
    }
    const size_t held = ahead_.size() - ahead_pos_;
    const size_t give = std::min(n, ahead_end_ ? held : held - std::min(held, kHoldBack));
    std::memcpy(to, ahead_.data() + ahead_pos_, give);
    ahead_pos_ += give;
    return static_cast<ssize_t>(give);
}

bool byte_source::reaches(uint64_t end) {
    if (!stream_ || eof_ || front_ >= end) return !stream_ || front_ >= end || end <= head_.size();
    char skip[1 << 16];
    while (front_ < end) {
        const ssize_t r = read_front(skip, static_cast<size_t>(std::min<uint64_t>(sizeof skip, end - front_)));
        if (r < 0) return true;
        if (r == 0) {
            eof_ = true;
            return false;
        }
        front_ += static_cast<uint64_t>(r);
    }
    return true;
}

SF_VIRTUAL_IO byte_source::io() {
    SF_VIRTUAL_IO v{};
    v.get_filelen = [](void *u) -> sf_count_t { return static_cast<view *>(u)->length; };
    v.seek = [](sf_count_t offset, int whence, void *u) -> sf_count_t {
        auto *w = static_cast<view *>(u);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? w->pos : w->length;
        if (offset > 0 && base > INT64_MAX - offset) return -1;
        if (base + offset < 0) return -1;
        w->pos = base + offset;  // a stream moves when it is read
        return w->pos;
    };
    v.read = [](void *ptr, sf_count_t count, void *u) -> sf_count_t {
        auto *w = static_cast<view *>(u);
        // Nothing past the view's end: libsndfile reads whole buffers and
        // keeps what its length allows, and a stream cannot give back the rest.
        if (count <= 0 || w->pos >= w->length) return 0;
        count = std::min(count, w->length - w->pos);
        const sf_count_t got = w->src->read_at(w->base + static_cast<uint64_t>(w->pos), ptr, count);
        w->pos += got;
        return got;
    };
    v.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    v.tell = [](void *u) -> sf_count_t { return static_cast<view *>(u)->pos; };
    return v;
}

}  // namespace render
