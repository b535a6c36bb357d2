// orbisphonic-render: renders an audio file through the virtual-surround
// effect. See --help.
#include <cstdio>

#include "options.h"
#include "render.h"

// Stops at the first case that applies: a usage error goes to standard error with status 2, ahead
// of --help and --version; otherwise the demo or render result becomes the status.
int main(int argc, char **argv) {
    using namespace render;
    parsed p = parse_command_line(argc, argv);
    if (!p.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, p.error.c_str());
        return 2;
    }
    if (p.opt.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (p.opt.version) {
        std::printf("%s 1.0.0\n", kProgram);
        return 0;
    }
    if (p.opt.demo) return run_demo(p.opt);
    return run_render(p.opt);
}
