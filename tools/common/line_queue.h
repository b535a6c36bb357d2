// A fixed queue of text lines from one producer thread to one consumer
// thread, for a front-end inside someone else's process: the audio thread
// hands the library's lines to it without blocking or allocating, and a
// thread that may block (a host's worker, or the next call outside the
// audio path) takes them out and writes them where the host wants them.
// Lines beyond its room are dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ulo_front {

template <int Lines, int Width>
class line_queue {
    static_assert(Lines > 0 && (Lines & (Lines - 1)) == 0, "Lines is a power of two");

public:
    // Producer side: copies the line (cut to Width - 1 characters). False,
    // and one more dropped, when the queue is full. Lock-free, no allocation.
    bool push(const char *line) {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= static_cast<uint32_t>(Lines)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        char *slot = slots_[head & (Lines - 1)];
        std::size_t n = std::strlen(line);
        if (n > static_cast<std::size_t>(Width - 1)) n = Width - 1;
        std::memcpy(slot, line, n);
        slot[n] = '\0';
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed); }

    // Consumer side: calls emit(const char *line) for each queued line in
    // order, then returns the number of lines dropped since the last call.
    template <class Emit>
    uint32_t drain(Emit &&emit) {
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        while (tail != head_.load(std::memory_order_acquire)) {
            emit(static_cast<const char *>(slots_[tail & (Lines - 1)]));
            tail_.store(++tail, std::memory_order_release);
        }
        return dropped_.exchange(0, std::memory_order_relaxed);
    }

private:
    char slots_[Lines][Width] = {};
    std::atomic<uint32_t> head_{0}, tail_{0}, dropped_{0};
};

}  // namespace ulo_front
