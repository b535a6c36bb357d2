// The input side of a render: IN opened (a file, or a pipe read as it
// comes or copied first), its header checked, its length and its channel
// layout decided.
#pragma once

#include <sndfile.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base.h"
#include "header_check.h"
#include "options.h"
#include "source.h"

namespace render {

struct input {
    input();
    ~input();
    input(const input &) = delete;
    input &operator=(const input &) = delete;

    std::string q;          // IN in messages: "standard input" or 'name'
    struct stat st{};       // of IN as named
    bool regular = false;   // read by offset: a regular file, or a stream copied into one
    header_facts hdr;
    SF_INFO info{};
    int channels = 0;
    int major = 0;          // SF_FORMAT_WAV, ...
    int sub = 0;            // SF_FORMAT_PCM_16, ...
    int64_t stated = 0;     // the length the header states, in frames
    bool known = false;     // stated is a length to hold the file to
    int64_t n_in = kUnknown;  // known ? stated : kUnknown

    bool flac = false;      // a FLAC file, read on past its stated total
    bool to_end = false;    // a stream read to its end whatever its header says

    // Where libsndfile stops at a stream's placeholder length, reads the
    // rest of the stream as raw samples of the same coding and makes that
    // the file read. False if there is nothing to read on with.
    bool read_on();

    // The bytes, libsndfile's views of them, and the file; closed first.
    byte_source src;
    byte_source::view whole_view, rest_view;
    SF_VIRTUAL_IO io{};
    int raw_endian = 0;     // SF_ENDIAN_*, where read_on() can read the rest
    sndfile_ptr file;
};

// Opens opt.in into `in`. Returns 0, or the exit status after reporting.
int open_input(const options &opt, input &in);

// The effect's layout for the input and the order that brings the file's
// channels into it.
struct layout_choice {
    uint32_t mask = 0;
    std::vector<int> order;  // order[k]: the file channel of the mask's k-th channel
    bool reorder = false;    // order is not the file's own
    int fx_channels = 0;
    std::string words;       // "5.1", "mono", ...
};
// Returns 0, or the exit status after reporting.
int choose_layout(const options &opt, const input &in, layout_choice &out);

}  // namespace render
