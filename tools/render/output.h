// The output side of a render: OUT's type and sample format, the file
// written (beside OUT and renamed over it, or a stream written as it goes),
// and the conversion of the effect's words into its samples.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base.h"
#include "common/file_output.h"
#include "input.h"
#include "options.h"
#include "out_type.h"

namespace render {

// The output sample formats to try, most like the input first.
std::vector<int> output_subtypes(sample_format f, int in_sub);

class wav_pipe;
class file_io;

// What went wrong in the writes to OUT that libsndfile passed on: some of
// its encoders (MPEG, Ogg, FLAC at the end) report a full count or a
// successful close when the disk is full or a size limit is reached.
struct write_status {
    bool failed = false;
    int err = 0;  // errno of the first failed write
    void note(int e) {
        if (!failed) err = e;
        failed = true;
    }
};

struct output {
    output();
    ~output();
    output(const output &) = delete;
    output &operator=(const output &) = delete;

    std::string path;        // OUT with its links followed ("" for standard output)
    std::string q;           // OUT in messages
    bool to_stdout = false;  // OUT is "-"
    bool direct = false;     // written into as it is (standard output, a device, a named pipe)
    bool stream = false;     // written as it goes, with streaming lengths
    const container *type = nullptr;
    int format = 0;          // major | subtype
    int quality = 5;         // 0 to 10, lossy types
    length_plan plan;

    ulo_front::temp_output temp;
    fd_owner direct_fd;
    fd_owner file_fd;        // the temporary file, or standard output when it is a regular file
    write_status status;
    std::unique_ptr<wav_pipe> pipe;
    std::unique_ptr<file_io> file_writes;
    SF_VIRTUAL_IO io{};
    sndfile_ptr file;
};

// Decides OUT's type and sample format for this input. Returns 0, or the
// exit status after reporting.
int choose_output(const options &opt, const input &in, output &out);

// Opens the output file at `rate` (stereo). Returns 0, or the exit status.
int open_output(int rate, output &out);

// Closes the output and, for a file written beside OUT, renames it over
// OUT, after checking that every write and the close succeeded and that
// the file is as long as what was written. Returns 0, or the exit status
// after reporting.
int commit_output(output &out);

// Why a write to OUT failed, in words: the system's reason where a write
// failed, else libsndfile's.
std::string write_failure(const output &out);

// Writes stereo words to the output file in its sample format, gathered
// into large writes whatever the size of the effect's calls. Without a gain
// the words pass exactly into outputs of 24 bits or more; with one, each
// becomes word / 2^31 x gain in floating point. Integer outputs narrower
// than the effect's 24 bits get each sample rounded to the nearest step
// (ties to even) and saturated at full scale, with dither on: after
// triangular dither of one step's width either way, from a fixed seed.
class stereo_writer {
public:
    // A write fails where libsndfile says so or `status` has a failed write.
    stereo_writer(SNDFILE *f, int subtype, uint64_t byte_limit, const write_status *status = nullptr)
        : f_(f), subtype_(subtype), byte_limit_(byte_limit), status_(status) {}
    void set_gain(double gain) {
        gain_ = gain;
        exact_ = false;
    }
    void set_dither(bool on) { dither_ = on; }
    bool push(const int32_t *s, int64_t frames);
    bool flush();
    double peak() const { return peak_; }
    int64_t clipped() const { return clipped_; }
    bool too_big() const { return too_big_; }

private:
    double tpdf();  // -1 .. 1, triangular
    SNDFILE *f_;
    int subtype_;
    uint64_t byte_limit_;
    const write_status *status_;
    bool exact_ = true;
    double gain_ = 1.0;
    double peak_ = 0;
    int64_t frames_ = 0;
    int64_t clipped_ = 0;
    bool too_big_ = false;
    bool dither_ = false;
    uint64_t noise_ = 0x9e3779b97f4a7c15u;  // the dither's generator state
    std::vector<int32_t> pending_;
    std::vector<double> conv_;
};

double abs_peak(const int32_t *s, size_t n, double peak);

}  // namespace render
