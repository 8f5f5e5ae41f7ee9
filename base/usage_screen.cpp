// The program's usage screen and the answers to --help and --version (base/usage.h).
#include <cstdio>
#include <cstdlib>

#include "base/exit_codes.h"
#include "base/usage.h"

namespace {

UsageScreen g_screen;         // set once, before the command line is read
void (*g_flush)() = nullptr;  // what the program holds back for its screen

}  // namespace

void set_usage_screen(const UsageScreen& screen) {
    g_screen = screen;
}

const UsageScreen& usage_screen() {
    return g_screen;
}

void set_usage_flush(void (*flush)()) {
    g_flush = flush;
}

void usage_flush() {
    if (g_flush != nullptr) g_flush();
}

void answer_usage_request(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        UsageRequest request = usage_request(argv[i]);
        if (request == UsageRequest::kNone) continue;
        if (request == UsageRequest::kHelp) {
            if (g_screen.print_banner) g_screen.print_banner();
            if (g_screen.print_usage) g_screen.print_usage();
        } else {
            printf("%s %s\n", g_screen.program, g_screen.version);
        }
        fflush(stdout);
        exit(kExitOk);
    }
}
