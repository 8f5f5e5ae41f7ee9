// kov_addp's command line, its file names and its usage exit.
//
// Options are one argument each: '-', a case-insensitive letter, the value joined to it.  The
// first bad argument ends the program through usage_exit (exit code 255).  The database files
// and kov.ctl are always looked for in the running program's own directory; the import file
// name is used as given.
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/charset.h"
#include "base/database_names.h"
#include "base/file_places.h"
#include "base/usage.h"
#include "import/import.h"

// Turns the arguments into the option and file name fields of import_state. parse_command_line
// registers the usage screen, sets the defaults, then hands each argument to take_option in order,
// so a repeated option's last value wins. The file names are built last because they need the
// final prefix.
const char kImportBanner[] = "KOV_ADD v0.05a.OS/2 - KOV Import Utility";

namespace {

void print_usage_text() {
    std::fputs("Usage: KOV_ADDP -Dfilename -Ifilename\n\n", stdout);
    std::fputs("      -d ,where filename is the prefix for the bulletin\n", stdout);
    std::fputs("          database, if not given it defaults to 'KOV'.\n", stdout);
    std::fputs("      -i ,import text from filename into the KOV bulletin database.\n", stdout);
    std::fputs("      -c ,the character set of the import file: -Cutf8 or -Ccp437.  By\n", stdout);
    std::fputs("          default a file that is UTF-8 is read as UTF-8.\n", stdout);
    std::fputs("      -h ,--help shows this screen; --version the version.\n", stdout);
}

void print_banner() {
    std::printf("%s\n\n", kImportBanner);
}

void set_prefix(const char *value) {
    import_state.prefix = database_prefix_option(value);
}

void set_charset(const char *value) {
    switch (charset_from_name(value)) {
        case kCharsetUtf8:
            import_state.charset = ImportCharset::kUtf8;
            break;
        case kCharsetCp437:
            import_state.charset = ImportCharset::kCp437;
            break;
        // Puts the default back, undoing an earlier -C: the first line with a high byte decides
        // again.
        case kCharsetAuto:
            import_state.charset = ImportCharset::kAuto;
            break;
        default:
            usage_exit("Unknown character set '%s' in option -C (utf8 or cp437).", value);
    }
}

void take_option(const char *arg) {
    if (arg[0] != '-') usage_exit("All command line options must be prefixed by a '-'.");
    // "-Ia.txt" gives "a.txt". With "-I a.txt" the value is empty, and the next argument is then
    // refused for lacking its '-'. A lone '-' has a zero as its letter and goes to the default
    // branch, which leaves value unread.
    const char *value = arg + 2;
    // The cast matters for letters from 0x80 up: toupper is undefined for negative values other
    // than EOF.
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
        case 'D':
            set_prefix(value);
            break;
        case 'I':
            import_state.input_file_name = value;
            break;
        case 'C':
            set_charset(value);
            break;
        default:
            usage_exit("Unknown option '%s'", arg);
    }
}

// The parts are joined with no separator added, so dir has to bring its own. The log is looked up
// from the index name, which must be set first.
void build_file_names(const char *argv0) {
    const std::string dir = program_directory(argv0);
    import_state.data_file_name = dir + import_state.prefix + ".dat";
    import_state.index_file_name = dir + import_state.prefix + ".idx";
    import_state.control_file_name = dir + "kov.ctl";
    import_state.log = sysop_log_of_board(import_state.index_file_name);
}

}  // namespace

void parse_command_line(int argc, char **argv) {
    set_usage_screen({"kov_addp", kSuiteVersion, print_banner, print_usage_text});
    answer_usage_request(argc, argv);
    if (argc < 2) usage_exit("Missing command line options!");
    import_state.prefix = kDefaultPrefix;
    import_state.input_file_name.clear();
    import_state.charset = ImportCharset::kAuto;
    // When output is redirected this is 0, and import_screen_text copies titles out as code page
    // 437 bytes.
    import_state.screen_utf8 = isatty(STDOUT_FILENO) && environment_locale_is_utf8();
    for (int i = 1; i < argc; ++i) take_option(argv[i]);
    build_file_names(argv[0]);
}
