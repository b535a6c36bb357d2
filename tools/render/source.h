// The bytes of IN as libsndfile reads them, through its virtual I/O: a
// regular file read by offset, or a stream (a pipe, a socket, a device)
// whose head is kept in memory so that the header checks and libsndfile's
// open can look and seek within it, and whose rest is read once, as it
// comes. Reads of a stream wait for input in a way that the signals ending
// a run interrupt.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "header_check.h"

namespace render {

class byte_source : public byte_reader {
public:
    // A stream's head is read up to this many bytes before anything else
    // looks at it, and the header checks may read on up to kMaxHead.
    static constexpr uint64_t kHead = uint64_t{1} << 20;
    static constexpr uint64_t kMaxHead = kHeaderReach;
    static constexpr uint64_t kUnknownSize = uint64_t{1} << 62;

    byte_source() = default;
    ~byte_source() override;
    byte_source(const byte_source &) = delete;
    byte_source &operator=(const byte_source &) = delete;

    // Takes ownership of fd when own is set.
    void open_file(int fd, uint64_t size, bool own);
    void open_stream(int fd, bool own);

    // Reads a stream's head up to n bytes or its end. False if a signal
    // ended the wait or the read failed (errno says why).
    bool fill(uint64_t n) const;
    bool is_stream() const { return stream_; }
    // The stream ended within its head: all of it is in memory.
    bool whole() const { return !stream_ || eof_; }
    // A read asked for bytes of a stream that had already been passed over
    // (a seek forward beyond the head, then back): they are lost, and what
    // was read in their place is short.
    bool lost() const { return lost_; }
    // How many of a stream's first bytes are held in memory.
    uint64_t held() const { return head_.size(); }
    // Copies a stream into an unlinked temporary file and reads that
    // instead. False on a signal or a failed write (errno).
    bool spool();

    uint64_t size() const override;
    std::string at(uint64_t offset, uint64_t n) const override;

    // Bytes libsndfile sees in place of the stored ones.
    void patch(uint64_t offset, const std::string &bytes) { patches_.push_back({offset, bytes}); }

    // A view for libsndfile: the source from `base` on, `length` bytes long
    // as far as libsndfile is told. Several views share one source; only
    // one reads at a time.
    struct view {
        byte_source *src = nullptr;
        uint64_t base = 0;
        sf_count_t length = 0;
        sf_count_t pos = 0;
    };
    static SF_VIRTUAL_IO io();
    // Where the stream's front is: bytes read past it cannot be read again.
    uint64_t consumed() const { return front_; }

    // A stream whose audio runs to its end and whose writer may have sent
    // its header again there: the bytes past the head are read kHoldBack
    // ahead, and at the end `trailer` and all after it are dropped where it
    // is found in what was held back.
    static constexpr size_t kHoldBack = 1 << 16;
    void cut_at_trailer(const std::string &trailer) { trailer_ = trailer; }
    // Drops the patches and the trailer to cut, to look at the bytes afresh.
    void reset_reading() {
        patches_.clear();
        trailer_.clear();
    }
    // The stream holds at least `end` bytes (reading and passing over those
    // not read yet); also true for a file, or after a stop or a read error,
    // which the caller sees for itself.
    bool reaches(uint64_t end);

private:
    sf_count_t read_at(uint64_t offset, void *to, sf_count_t n);
    bool wait_readable() const;
    // Up to n bytes from the stream's front past the head: > 0 bytes, 0 at
    // the end, -1 on a stop or a failed read.
    ssize_t read_front(char *to, size_t n);

    int fd_ = -1;
    bool own_ = false;
    bool stream_ = false;
    uint64_t file_size_ = 0;
    mutable std::string head_;  // a stream's first bytes
    mutable bool eof_ = false;
    mutable uint64_t front_ = 0;  // bytes taken from the stream
    struct patch_bytes {
        uint64_t offset;
        std::string bytes;
    };
    std::vector<patch_bytes> patches_;
    std::string trailer_;
    bool lost_ = false;
    std::string ahead_;      // bytes read ahead of the front (with a trailer to cut)
    size_t ahead_pos_ = 0;   // the front's place in ahead_
    bool ahead_end_ = false;  // the descriptor has ended; ahead_ holds the rest
};

}  // namespace render
