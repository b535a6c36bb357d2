// orbisphonic-response: measures the effect as a listener's ears receive
// it. See --help. The command line is in options.cpp, the measuring run
// in run.cpp (over measure.cpp, the effect's impulse responses, and
// reference.cpp, the measured head), the CSV files and the printed table
// in tables.cpp, the PNG report in plot.cpp (over report.cpp, its gnuplot
// script).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "options.h"
#include "plot.h"
#include "run.h"
#include "tables.h"

namespace {

using namespace response;

int fail(int code, const std::string &msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    return code;
}

// The output folder, made if missing. Empty, or why there is none.
std::string make_folder(const std::string &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        return "cannot make the folder '" + dir + "': " + (ec ? ec.message() : "not a folder");
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (std::string e = parse(argc, argv, o); !e.empty()) return fail(2, e);
    if (o.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("%s 1.0.0\n", kProgram);
        return 0;
    }

    ulo_front::built_record built;
    if (const refusal r = effect_record(o, built); !r.message.empty()) return fail(r.status, r.message);
    std::unique_ptr<reference_head> head;
    if (std::string e = load_reference(o, head); !e.empty()) return fail(1, e);
    results res;
    if (std::string e = measure_sources(o, built.info, head.get(), res); !e.empty()) return fail(1, e);

    if (std::string e = make_folder(o.out_dir); !e.empty()) return fail(1, e);
    const front_back fb = front_back_contrast(res.rows);
    if (std::string e = write_tables(o.out_dir + "/", res, head != nullptr, fb); !e.empty()) return fail(1, e);
    const std::string config = configuration_text(o, *built.from);
    print_table(o, config, res, head.get(), fb);
    if (!o.plot) return 0;
    if (std::string e = plot_report(o, config, head != nullptr, res, fb); !e.empty()) return fail(1, e);
    return 0;
}
