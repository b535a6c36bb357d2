// The effect library's queue of the library's lines, with the hosted copy
// of the library it is linked with in the effect: the lines the library
// produces reach the log in the order it produced them, and those beyond
// the queue's room are counted after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log_queue.h"
#include "ulo_vs.h"

namespace {

// Lines the library prints for calls it refuses, each different.
void refused_calls() {
    ulo_vs_get_memsize(nullptr, nullptr);
    ulo_vs_init(nullptr, nullptr);
    ulo_vs_reset(nullptr);
    ulo_vs_ramp_up(nullptr);
    ulo_vs_set_mode(nullptr, 0);
}

const std::string kRefused =
    "orbisphonic: [ulo_vs_get_memsize] size_out or temp_size_out is null!\n"
    "orbisphonic: [ulo_vs_init] vs_hanld or temp_buffer or vs_info is null!\n"
    "orbisphonic: [ulo_vs_reset] handle is not initialized!\n"
    "orbisphonic: [ulo_vs_ramp_up] handle is not initialized!\n"
    "orbisphonic: [ulo_vs_set_mode] handle is not initialized!\n";

TEST(AndroidLogQueue, LinesReachTheLogInTheOrderTheyCame) {
    testing::internal::CaptureStderr();
    refused_calls();
    const std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, "");  // queued, not written on the caller's thread
    testing::internal::CaptureStderr();
    orbis_android::flush_library_lines();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kRefused);

    // Three lines, flushed, then more than the queue's eight slots: the
    // slots are taken again from the first, the order stays the library's.
    ulo_vs_reset(nullptr);
    ulo_vs_ramp_down(nullptr);
    ulo_vs_get_ramp_status(nullptr);
    testing::internal::CaptureStderr();
    orbis_android::flush_library_lines();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "orbisphonic: [ulo_vs_reset] handle is not initialized!\n"
              "orbisphonic: [ulo_vs_ramp_down] handle is not initialized!\n"
              "orbisphonic: [ulo_vs_get_ramp_status] handle is not initialized!\n");
    refused_calls();
    refused_calls();
    testing::internal::CaptureStderr();
    orbis_android::flush_library_lines();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              kRefused +
                  "orbisphonic: [ulo_vs_get_memsize] size_out or temp_size_out is null!\n"
                  "orbisphonic: [ulo_vs_init] vs_hanld or temp_buffer or vs_info is null!\n"
                  "orbisphonic: [ulo_vs_reset] handle is not initialized!\n"
                  "orbisphonic: 2 lines of the effect library dropped (the queue was full)\n");
}

}  // namespace
