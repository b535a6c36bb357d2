// A measured head from a SOFA file (libmysofa): the two ears' impulse
// responses for a source direction, at the rate of the measurement.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace response {

class reference_head {
public:
    // Loads the file; error() says why when it could not.
    explicit reference_head(const std::string &path);
    ~reference_head();
    reference_head(const reference_head &) = delete;
    reference_head &operator=(const reference_head &) = delete;

    const std::string &error() const { return error_; }

    struct ears {
        std::vector<double> left, right;
        double azimuth = 0.0, elevation = 0.0;  // the measured direction used
        std::string error;                      // empty on success
    };
    // The measurement nearest to (azimuth, elevation) in degrees (azimuth
    // counter-clockwise from the front, so +30 is front left), resampled to
    // fs where the file's rate differs.
    ears at(double azimuth, double elevation, double fs) const;

    double rate() const { return rate_; }

private:
    struct data;
    std::unique_ptr<data> d_;
    double rate_ = 0.0;
    std::string error_;
};

// Whether the tool was built with libmysofa.
bool reference_supported();

}  // namespace response
