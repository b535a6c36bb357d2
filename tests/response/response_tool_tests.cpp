// orbisphonic-response run as a user would, on configurations whose
// responses are known without it: pass-through, and the output mixers
// alone, whose gains follow from the record.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string scratch_dir(const std::string &name) {
    const char *base = std::getenv("ULO_TEST_TMPDIR");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "ulo_response_tests";
    std::filesystem::path dir = root / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

run_result run_tool(const std::string &args, const std::string &dir) {
    const std::string cmd = std::string("'") + ULO_RESPONSE_PATH + "' " + args + " >'" + dir + "/stdout' 2>'" + dir +
                            "/stderr'";
    const int st = std::system(cmd.c_str());
    run_result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir + "/stdout");
    r.err = slurp(dir + "/stderr");
    return r;
}

// A CSV file: the header's names and the rows' fields.
struct table {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;

    explicit table(const std::string &path) {
        std::istringstream in(slurp(path));
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string v;
            while (std::getline(ss, v, ',')) f.push_back(v);
            if (!line.empty() && line.back() == ',') f.emplace_back();
            if (first) names = f;
            else rows.push_back(f);
            first = false;
        }
    }
    size_t col(const std::string &name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    double at(size_t row, const std::string &name) const { return std::strtod(rows.at(row).at(col(name)).c_str(), nullptr); }
    // The summary row of a source.
    size_t row_of(const std::string &source) const {
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].at(0) == source) return i;
        ADD_FAILURE() << "no row " << source;
        return 0;
    }
};

bool is_minus_inf(double v) { return std::isinf(v) && v < 0; }

// ---------------------------------------------------------------- pass-through

struct pass_case {
    const char *name;
    const char *args;
};

class PassThrough : public ::testing::TestWithParam<pass_case> {};

TEST_P(PassThrough, StereoIsFlatAtZeroDecibelsWithNoDelayAndASilentOtherEar) {
    const std::string dir = scratch_dir(std::string("pass-") + GetParam().name);
    const run_result r = run_tool(std::string(GetParam().args) + " --layout stereo --no-plot -o '" + dir + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const table s(dir + "/summary.csv");
    ASSERT_EQ(s.rows.size(), 2u);
    for (const char *src : {"FL", "FR"}) {
        const bool left = std::string(src) == "FL";
        const size_t row = s.row_of(src);
        EXPECT_NEAR(s.at(row, left ? "gain_left_db" : "gain_right_db"), 0.0, 1e-9) << src;
        EXPECT_TRUE(is_minus_inf(s.at(row, left ? "gain_right_db" : "gain_left_db"))) << src;

        const table ir(dir + "/ir_" + src + ".csv");
        const size_t own = ir.col(left ? "left" : "right"), other = ir.col(left ? "right" : "left");
        ASSERT_GT(ir.rows.size(), 1000u);
        for (size_t i = 0; i < ir.rows.size(); ++i) {
            ASSERT_EQ(std::strtod(ir.rows[i][own].c_str(), nullptr), i == 0 ? 1.0 : 0.0) << src << " sample " << i;
            ASSERT_EQ(std::strtod(ir.rows[i][other].c_str(), nullptr), 0.0) << src << " sample " << i;
        }
        const table mag(dir + "/magnitude_" + src + ".csv");
        ASSERT_GT(mag.rows.size(), 400u);
        for (size_t i = 0; i < mag.rows.size(); ++i) {
            EXPECT_NEAR(mag.at(i, left ? "left_db" : "right_db"), 0.0, 1e-6);
            EXPECT_TRUE(is_minus_inf(mag.at(i, left ? "right_db" : "left_db")));
        }
    }
    EXPECT_NE(r.out.find("FL "), std::string::npos);
    EXPECT_NE(r.out.find("FR "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates, PassThrough,
                         ::testing::Values(pass_case{"override_48k", "--rate 48000 --set override=4"},
                                           pass_case{"override_44k", "--rate 44100 --set override=4"},
                                           pass_case{"strategy_48k_mode1", "--rate 48000 --strategy bypass --mode 1"}),
                         [](const ::testing::TestParamInfo<pass_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- mixers alone

// The record's fields that the mixers read, as the test sets them.
struct mixer_case {
    const char *layout;
    int mode;
    int rate;
};
constexpr int kPostGain = 20000;
constexpr int kDirectGain[2] = {8192, 6554};
constexpr int kCrossLevel = 8192;
constexpr int kSurEnh[2] = {0, 1};

double q15(double g) { return g / 32768.0; }
double db_amplitude(double a) { return 20.0 * std::log10(std::fabs(a)); }
double db_energy(std::initializer_list<double> taps) {
    double e = 0.0;
    for (double t : taps) e += t * t;
    return 10.0 * std::log10(e);
}

// Expected gain (dB) of each ear for an impulse on `src`, from the record
// through the input stage and the output mixer (no ambience, no binaural
// filter): the stereo split and mix_stereo_out, or the down-mix and
// mix_multich_out. Ears a source does not reach are -inf.
std::map<std::string, std::pair<double, double>> expected_gains(const mixer_case &c) {
    const int m = c.mode;
    const int se = kSurEnh[m];
    const double pg = q15(kPostGain);
    std::map<std::string, std::pair<double, double>> g;
    const double none = -INFINITY;
    if (std::string(c.layout) == "stereo" || std::string(c.layout) == "mono") {
        const double cd = q15(32767), cg = q15(32767 - kCrossLevel), dg = q15(kDirectGain[m]);
        // Side signals: B2 = L*cd << se, B3 = -L*cg << se; the same-side output
        // takes B2*cd + B3*cg, the opposite one B3*cd + B2*cg = 0.
        const double side = std::ldexp(1.0, se);
        const double t = side * (cd * cd - cg * cg);
        const double u = std::ldexp(1.0, -se) + t;             // (B0 + t << se) >> se
        const double mixed = u * q15(32767 - kDirectGain[m]);  // cross-faded against the direct signal
        const double direct = dg;                               // the delayed direct copy
        const double level = (se ? 24823.0 : 29490.0) / 16384.0 * pg;
        // Mode 1 delays the direct copy (by 46 or 42 frames at 48 kHz, 42
        // or 40 at 44.1 kHz): two taps; mode 0 adds it in the same frame.
        const double same = m == 0 ? db_energy({(mixed + direct) * level})
                                   : db_energy({mixed * level, direct * level});
        if (std::string(c.layout) == "mono") {
            g["FC"] = {same, same};  // both sides of stereo carry it
            return g;
        }
        g["FL"] = {same, none};
        g["FR"] = {none, same};
        return g;
    }
    // 5.1: front 2*B0; centre FC*HALF_POWER at both ears; LFE at half level
    // at both; rear 2*B2*(HALF_POWER or full with sur_enh).
    const double half_power = q15(23166);
    const double front = db_amplitude(2.0 * pg);
    const double centre = db_amplitude(half_power * pg);
    const double lfe = db_amplitude(0.5 * pg);
    const double rear = db_amplitude(2.0 * (se ? q15(32767) : half_power) * pg);
    g["FL"] = {front, none};
    g["FR"] = {none, front};
    g["FC"] = {centre, centre};
    g["LFE"] = {lfe, lfe};
    // 5.1(side): the side pair plays the rear pair, under its own names.
    const bool side = std::string(c.layout) == "5.1(side)";
    g[side ? "SL" : "BL"] = {rear, none};
    g[side ? "SR" : "BR"] = {none, rear};
    return g;
}

class MixersOnly : public ::testing::TestWithParam<mixer_case> {};

TEST_P(MixersOnly, BroadbandGainsAreTheRecordsGains) {
    const mixer_case c = GetParam();
    const std::string dir = scratch_dir(std::string("mixers-") + c.layout + "-" + std::to_string(c.mode) + "-" +
                                        std::to_string(c.rate));
    std::ostringstream args;
    args << "--layout '" << c.layout << "' --rate " << c.rate << " --mode " << c.mode
         << " --set override=3 --set post_gain=" << kPostGain << " --set direct_gain=" << kDirectGain[0] << ","
         << kDirectGain[1] << " --set cross_level=" << kCrossLevel << " --set sur_enh=" << kSurEnh[0] << ","
         << kSurEnh[1] << " --no-plot -o '" << dir << "'";
    const run_result r = run_tool(args.str(), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const table s(dir + "/summary.csv");
    const auto want = expected_gains(c);
    ASSERT_EQ(s.rows.size(), want.size());
    for (const auto &[src, gains] : want) {
        const size_t row = s.row_of(src);
        const double got[2] = {s.at(row, "gain_left_db"), s.at(row, "gain_right_db")};
        const double exp[2] = {gains.first, gains.second};
        for (int ear = 0; ear < 2; ++ear) {
            if (std::isinf(exp[ear]))
                // The stereo split's opposite-side terms cancel to within the rounding of the products.
                EXPECT_LT(got[ear], -100.0) << src << " ear " << ear;
            else
                EXPECT_NEAR(got[ear], exp[ear], 0.002) << src << " ear " << ear;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MixersOnly,
                         ::testing::Values(mixer_case{"stereo", 0, 48000}, mixer_case{"stereo", 1, 48000},
                                           mixer_case{"stereo", 1, 44100}, mixer_case{"5.1", 0, 48000},
                                           mixer_case{"5.1", 1, 44100}, mixer_case{"5.1(side)", 1, 48000},
                                           mixer_case{"mono", 0, 48000}, mixer_case{"mono", 1, 44100}),
                         [](const ::testing::TestParamInfo<mixer_case> &i) {
                             std::string n = std::string(i.param.layout) + "_mode" + std::to_string(i.param.mode) + "_" +
                                             std::to_string(i.param.rate);
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------- the head

// KEMAR's own cues at the virtual loudspeakers, as measured independently
// (its SOFA file rendered at 48 kHz through another renderer and analysed
// the same way): 30 and 110 degrees, elevation 0, the directions the arrays
// of both modes are derived from (at +10 degrees the rear 2 kHz ILD would be
// 15.6 dB).
TEST(Reference, KemarAtTheVirtualLoudspeakersAndTheReport) {
    if (!std::filesystem::exists(ULO_KEMAR_SOFA)) GTEST_SKIP() << "no " << ULO_KEMAR_SOFA;
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string dir = scratch_dir("reference-mode" + std::to_string(mode));
        const run_result r = run_tool(std::string("--layout 5.1 --rate 48000 --mode ") + std::to_string(mode) +
                                          " --set override=1 --set direct_gain=0 --reference '" + ULO_KEMAR_SOFA + "'" +
                                          (mode == 0 ? "" : " --no-plot") + " -o '" + dir + "'",
                                      dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const table s(dir + "/summary.csv");
        struct known {
            const char *src;
            double itd[3];
            double ild[6];
            double iacc;
        };
        const known heads[] = {
            {"FL", {285, 182, 396}, {2.0, 3.8, 6.5, 7.4, 9.2, 13.1}, 0.94},
            {"FR", {285, 182, 396}, {2.0, 3.8, 6.5, 7.4, 9.2, 13.1}, 0.94},
            {"BL", {664, 604, 759}, {3.3, 5.9, 8.0, 17.2, 10.9, 24.5}, 0.95},
            {"BR", {664, 604, 759}, {3.3, 5.9, 8.0, 17.2, 10.9, 24.5}, 0.95},
        };
        const char *itd_cols[] = {"ref_itd_xcorr_us", "ref_itd_group_us", "ref_itd_phase_us"};
        const char *ild_cols[] = {"ref_ild_250_db", "ref_ild_500_db", "ref_ild_1000_db",
                                  "ref_ild_2000_db", "ref_ild_4000_db", "ref_ild_8000_db"};
        for (const auto &k : heads) {
            const size_t row = s.row_of(k.src);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(s.at(row, itd_cols[i]), k.itd[i], 6.0) << k.src << " " << itd_cols[i];
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(s.at(row, ild_cols[i]), k.ild[i], 0.2) << k.src << " " << ild_cols[i];
            EXPECT_NEAR(s.at(row, "ref_iacc"), k.iacc, 0.01) << k.src;
            // diff = measured - reference
            EXPECT_NEAR(s.at(row, "diff_itd_group_us"), s.at(row, "itd_group_us") - s.at(row, "ref_itd_group_us"),
                        0.11);
        }
        // The centre is measured straight ahead; the LFE has no direction.
        EXPECT_NEAR(s.at(s.row_of("FC"), "ref_itd_group_us"), 0.0, 5.0);
        EXPECT_EQ(s.rows[s.row_of("LFE")].at(s.col("ref_iacc")), "");
        for (const char *src : {"FL", "BL"}) EXPECT_EQ(s.at(s.row_of(src), "ref_elevation_deg"), 0.0) << src;
        // KEMAR's rear notch, and the spectral figures beside it: the two
        // rear sources mirror each other, so their figures agree.
        const size_t bl = s.row_of("BL"), br = s.row_of("BR");
        EXPECT_GT(s.at(bl, "ref_dip_db"), 15.0);
        EXPECT_NEAR(s.at(bl, "ref_dip_hz"), 9600.0, 200.0);
        for (const char *c : {"near_rms_db", "far_rms_db", "near_worst_db", "dip_db", "level_offset_db"})
            EXPECT_NEAR(s.at(bl, c), s.at(br, c), 0.011) << c;
        EXPECT_GT(s.at(bl, "near_rms_db"), 0.0);
        EXPECT_LT(s.at(bl, "near_rms_db"), 8.0);
        const table contrast(dir + "/contrast.csv");
        ASSERT_EQ(contrast.rows.size(), 6u);  // 3.15 .. 10 kHz
        EXPECT_NE(r.out.find("% kept"), std::string::npos);
        const table spectra(dir + "/ear_spectra.csv");
        EXPECT_EQ(spectra.rows.size(), 16u);  // 315 Hz .. 10 kHz
        if (mode == 1) continue;

        // A note under the title says why KEMAR's curves sit where they do:
        // their level is arbitrary and moved to the measured near ear's; the
        // key gives the offset. Both name the same offset.
        const std::string gp = slurp(dir + "/report.gp");
        const size_t note = gp.find("Ear magnitudes: KEMAR (dashed) moved ");
        ASSERT_NE(note, std::string::npos) << gp.substr(0, 2000);
        const std::string offset = gp.substr(note + 37, gp.find(" dB", note) - note - 37);
        EXPECT_NE(gp.find(" dB: its level is arbitrary, set to the mean of the measured near ear, 200 Hz-10 kHz"),
                  std::string::npos);
        EXPECT_NE(offset.find_first_of("0123456789"), std::string::npos) << offset;
        EXPECT_NE(gp.find("KEMAR left ear (moved " + offset + " dB)"), std::string::npos) << offset;
        EXPECT_NE(gp.find("KEMAR right ear (same offset)"), std::string::npos);

        if (std::system("command -v gnuplot >/dev/null 2>&1") == 0) {
            const std::string png = slurp(dir + "/report.png");
            ASSERT_GT(png.size(), 10000u);
            EXPECT_EQ(png.substr(1, 3), "PNG");
        } else {
            EXPECT_NE(r.err.find("gnuplot"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- usage

TEST(Usage, RefusalsSayWhyAndSetTheExitStatus) {
    struct refusal {
        const char *args;
        int status;
        const char *says;
    };
    const refusal cases[] = {
        {"--layout 5.1 --set rooms=1", 2, "unknown field 'rooms'"},
        {"--layout 9.1", 2, "unknown layout '9.1'"},
        {"--rate 96000", 2, "--rate takes 44100 or 48000"},
        {"--layout 5.1 --set override=4", 1, "pass-through takes stereo input only"},
        {"--layout 5.1 --strategy speaker", 1, "takes stereo input only; this layout is 5.1"},
        {"--layout 5.1 --set sur_enh=2", 1, "sur_enh is 2 in mode 0; the effect takes 0 or 1"},
        {"--layout stereo --reference /nonexistent.sofa", 1, "/nonexistent.sofa"},
    };
    for (const auto &c : cases) {
        const std::string dir = scratch_dir("usage");
        const run_result r = run_tool(std::string(c.args) + " --no-plot -o '" + dir + "/out'", dir);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.rfind("orbisphonic-response: ", 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/out/summary.csv")) << c.args;
    }
    const std::string dir = scratch_dir("usage-missing-o");
    EXPECT_EQ(run_tool("--layout stereo", dir).status, 2);
}

// A file of the run that cannot be written fails the run with its reason;
// files written before it are complete, and the one in the way is kept.
TEST(Usage, AFileThatCannotBeWrittenFailsTheRun) {
    const std::string dir = scratch_dir("unwritable");
    std::filesystem::create_directories(dir + "/out/ild_octave.csv");
    const run_result r = run_tool("--layout 5.1 --no-plot -o '" + dir + "/out'", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orbisphonic-response: cannot write '" + dir + "/out/ild_octave.csv': it is a folder\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/out/ild_octave.csv"));
    const table s(dir + "/out/summary.csv");
    EXPECT_EQ(s.rows.size(), 6u);  // FL FR FC LFE BL BR
}

// ---------------------------------------------------------------- the arrays against the head

// The binaural filter alone (7.1, no ambience, no direct path) against
// KEMAR at the directions the arrays are fitted to: the limits the
// committed arrays are held to. Cues everywhere: front ITD within 25 us
// and octave ILD within 1 dB of the head's, rear 40 us and 1.5 dB, IACC at
// least 0.90. Ear spectra (third octaves after one level offset, dB rms and
// worst band), the rear notch and the front/back contrast kept: the
// 48000 Hz arrays are held to the figures that make front and back sound
// apart; the 44100 Hz arrays, whose tap spacing leaves less room, to no
// worse than their first fit.
struct head_case {
    int rate, mode;
    double front_near_rms, front_near_worst, front_far_rms;
    double rear_near_rms, rear_far_rms, contrast_kept, notch;
};

class ArraysAgainstKemar : public ::testing::TestWithParam<head_case> {};

TEST_P(ArraysAgainstKemar, CuesAndEarSpectraWithinTheirLimits) {
    if (!std::filesystem::exists(ULO_KEMAR_SOFA)) GTEST_SKIP() << "no " << ULO_KEMAR_SOFA;
    const head_case c = GetParam();
    const std::string dir = scratch_dir("arrays-" + std::to_string(c.rate) + "-mode" + std::to_string(c.mode));
    const run_result r = run_tool("--layout 7.1 --rate " + std::to_string(c.rate) + " --mode " + std::to_string(c.mode) +
                                      " --preset headphone --set override=1 --set direct_gain=0 --reference '" +
                                      ULO_KEMAR_SOFA + "' --no-plot -o '" + dir + "'",
                                  dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const table s(dir + "/summary.csv");
    for (const char *src : {"FL", "BL"}) {
        const bool front = std::string(src) == "FL";
        const size_t row = s.row_of(src);
        for (const char *col : {"diff_itd_xcorr_us", "diff_itd_group_us", "diff_itd_phase_us"})
            EXPECT_LE(std::fabs(s.at(row, col)), front ? 25.0 : 40.0) << src << " " << col;
        for (const char *col : {"diff_ild_250_db", "diff_ild_500_db", "diff_ild_1000_db", "diff_ild_2000_db",
                                "diff_ild_4000_db", "diff_ild_8000_db"})
            EXPECT_LE(std::fabs(s.at(row, col)), front ? 1.0 : 1.5) << src << " " << col;
        EXPECT_GE(s.at(row, "iacc"), 0.90) << src;
    }
    const size_t fl = s.row_of("FL"), bl = s.row_of("BL");
    EXPECT_LE(s.at(fl, "near_rms_db"), c.front_near_rms);
    EXPECT_LE(std::fabs(s.at(fl, "near_worst_db")), c.front_near_worst);
    EXPECT_LE(s.at(fl, "far_rms_db"), c.front_far_rms);
    EXPECT_LE(s.at(bl, "near_rms_db"), c.rear_near_rms);
    EXPECT_LE(s.at(bl, "far_rms_db"), c.rear_far_rms);
    EXPECT_GE(s.at(bl, "dip_db"), c.notch);
    const size_t at = r.out.find("% kept");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t colon = r.out.rfind(": ", at);
    ASSERT_NE(colon, std::string::npos);
    EXPECT_GE(std::strtod(r.out.c_str() + colon + 2, nullptr), c.contrast_kept) << r.out.substr(colon, at - colon);
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, ArraysAgainstKemar,
                         ::testing::Values(head_case{48000, 0, 2.7, 5.5, 2.6, 3.5, 3.1, 85.0, 6.0},
                                           head_case{48000, 1, 2.7, 5.5, 2.6, 3.5, 3.1, 85.0, 6.0},
                                           head_case{44100, 0, 3.29, 7.2, 3.20, 4.59, 4.11, 45.1, 9.9},
                                           head_case{44100, 1, 3.24, 7.2, 3.13, 4.18, 3.68, 46.1, 7.2}),
                         [](const ::testing::TestParamInfo<head_case> &i) {
                             return std::to_string(i.param.rate) + "_mode" + std::to_string(i.param.mode);
                         });


// ---------------------------------------------------------------- the generator's figures

#ifdef ULO_HRTF_GEN_PATH
// The table generator's figures of the committed arrays (hrtf_gen --cues,
// the arrays run as the binaural filter runs them) are the meter's for the
// binaural filter alone: the same cue meter, and the effect's fixed-point
// path changes them by less than the meter's printed precision and its
// rounding. The generator's own estimates of before (a DTFT grid with a
// 2 kHz cut) differed by several microseconds and 0.06 in the IACC.
struct figure_tolerance {
    const char *column;
    double tolerance;
};
constexpr figure_tolerance kFigures[] = {
    {"itd_xcorr_us", 0.2},    {"itd_group_us", 0.2},       {"itd_phase_us", 0.2},
    {"ild_250_db", 0.01},     {"ild_500_db", 0.01},        {"ild_1000_db", 0.01},
    {"ild_2000_db", 0.01},    {"ild_4000_db", 0.01},       {"ild_8000_db", 0.01},
    {"iacc", 0.001},          {"early_far_db", 0.1},       {"fs4_peak_db", 0.01},
    {"itd_xcorr_broadband_us", 0.2}, {"iacc_broadband", 0.001}, {"fs4_peak_re_max_db", 0.01},
};

class GeneratorFigures : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(GeneratorFigures, CommittedTableMeasuresAsTheMeterMeasuresTheEffect) {
    const auto [rate, mode] = GetParam();
    const std::string dir = scratch_dir("generator-" + std::to_string(rate) + "-mode" + std::to_string(mode));
    const std::string gen = std::string("'") + ULO_HRTF_GEN_PATH + "' --cues '" + ULO_COMMITTED_TABLE + "' '" + dir +
                            "/generator.csv'";
    ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
    const run_result r = run_tool("--layout 7.1 --rate " + std::to_string(rate) + " --mode " + std::to_string(mode) +
                                      " --preset headphone --set override=1 --set direct_gain=0 --no-plot -o '" +
                                      dir + "/meter'",
                                  dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const table meter(dir + "/meter/summary.csv"), generator(dir + "/generator.csv");
    for (const char *pair : {"front", "rear"}) {
        size_t g = generator.rows.size();
        for (size_t i = 0; i < generator.rows.size(); ++i)
            if (generator.rows[i].at(0) == std::to_string(rate) && generator.rows[i].at(1) == std::to_string(mode) &&
                generator.rows[i].at(2) == pair)
                g = i;
        ASSERT_LT(g, generator.rows.size()) << "no generator row for " << pair;
        const size_t m = meter.row_of(std::string(pair) == "front" ? "FL" : "BL");
        for (const figure_tolerance &f : kFigures)
            EXPECT_NEAR(generator.at(g, f.column), meter.at(m, f.column), f.tolerance) << pair << " " << f.column;
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, GeneratorFigures,
                         ::testing::Values(std::pair{48000, 0}, std::pair{48000, 1}, std::pair{44100, 0},
                                           std::pair{44100, 1}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>> &i) {
                             return std::to_string(i.param.first) + "_mode" + std::to_string(i.param.second);
                         });
#endif

}  // namespace

// ---------------------------------------------------------------- the report

// Without a reference the ITD panel names no reference's markers; in the
// ILD panel a back and a side source at the same angle (7.1's BL and SL,
// both at 110 degrees, with the same ILD) each have their own marker and
// their own place, so that neither hides under the other.
TEST(Report, NoReferenceNamedWithoutOneAndNoSourceHidden) {
    const std::string dir = scratch_dir("report-7.1");
    const run_result r = run_tool("--layout 7.1 -o '" + dir + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string gp = slurp(dir + "/report.gp");
    EXPECT_NE(gp.find("set title 'ITD (> 0: near ear leads)'\n"), std::string::npos) << gp;
    EXPECT_EQ(gp.find("open: "), std::string::npos);
    // Each plotted ILD line: its x expression and its marker.
    std::vector<std::pair<std::string, std::string>> drawn;
    for (const char *src : {"FL", "BL", "SL"}) {
        const size_t title = gp.find("title '" + std::string(src) + "'", gp.find("ild_octave.csv"));
        ASSERT_NE(title, std::string::npos) << src;
        const size_t start = gp.rfind("'ild_octave.csv' using ", title);
        const std::string entry = gp.substr(start, title - start);
        const size_t colon = entry.find(':'), pt = entry.find(" pt ");
        ASSERT_NE(pt, std::string::npos) << entry;
        drawn.push_back({entry.substr(23, colon - 23), entry.substr(pt + 4, entry.find(' ', pt + 4) - pt - 4)});
    }
    for (size_t a = 0; a < drawn.size(); ++a)
        for (size_t b = a + 1; b < drawn.size(); ++b) {
            EXPECT_NE(drawn[a].first, drawn[b].first) << a << " " << b;
            EXPECT_NE(drawn[a].second, drawn[b].second) << a << " " << b;
        }
}

// A layout without a left-side source (mono's one centre channel) still
// gets its report: the ILD panel is drawn empty and says why.
TEST(Report, AnEmptyIldPanelIsDrawnWithoutError) {
    const std::string dir = scratch_dir("report-mono");
    const run_result r = run_tool("--layout mono -o '" + dir + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(slurp(dir + "/report.gp").find("set title 'ILD in octave bands: no left-side source'\n"), std::string::npos);
    EXPECT_GT(std::filesystem::file_size(dir + "/report.png"), 0u);
}
