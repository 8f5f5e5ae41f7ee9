// kovdelp's command line, usage screen and file names.
// Options are examined left to right; the first bad one ends the program
// through usage_exit before any file is opened, so the database is untouched.
// The file names always lie in the program's own directory, never the
// current one: the prefix is a base name, not a path.
#include "maint/maint.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/control_file.h"
#include "base/database_names.h"
#include "base/file_places.h"
#include "base/path_capacity.h"
#include "base/usage.h"
#include "store/recovery.h"

MaintSettings maint;

namespace {

// The directory of a file name, with its '/', or "".
std::string program_directory_of(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

// The text-to-integer conversion the option values go through, widened so
// that a long digit string cannot wrap; the caller checks the range.
int64_t parse_decimal(const char* text) {
    const int64_t kLimit = INT64_MAX / 10 - 1;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < kLimit) value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

void set_prefix(const char* value) {
    maint.prefix = database_prefix_option(value);
}

void set_days(const char* argument) {
    int64_t days = parse_decimal(argument + 2);
    if (days < INT16_MIN || days > INT16_MAX) {
        usage_exit("Number of days out of range in option '%s'", argument);
    }
    maint.delete_requested = 1;
    maint.days_old = (int16_t)days;
}

void parse_option(const char* argument) {
    if (argument[0] != '-') usage_exit("All command line options must be prefixed by a '-'.");
    switch (toupper((unsigned char)argument[1])) {
        case 'D':
            set_prefix(argument + 2);
            break;
        case 'K':
            set_days(argument);
            break;
        case 'P':
            maint.pack_requested = 1;
            break;
        default:
            usage_exit("Unknown option '%s'", argument);
    }
}

}  // namespace

namespace {

void print_usage_text() {
    fputs("Usage: KOVdelP -Dfilename -Kn -P\n\n", stdout);
    fputs("      -d ,where filename is the prefix for the bulletin\n", stdout);
    fputs("          database, if not given it defaults to 'KOV'\n", stdout);
    fputs("      -k ,deletes bulletins older than n days from the KOV index file.\n", stdout);
    fputs("          No defaults.\n\n", stdout);
    fputs("      -p ,Instructs KOVdel to Pack the data files.\n\n", stdout);
    fputs("      -h ,--help shows this screen; --version the version.\n\n", stdout);
}

void print_banner() {
    printf("\n%s\n\n", kMaintBanner);
}

}  // namespace

void lock_database(DbLock* lock) {
    const char* name = maint.index_file_name.c_str();
    StoreStatus held = db_begin_change(lock, name, nullptr);
    if (held.ok()) return;
    char path[kPathCapacity];
    if (!db_lock_path(name, path, sizeof path)) path[0] = '\0';
    // Not a wrong command line: one sentence naming the step that failed, after the banner
    // already shown, and nothing else.
    printf("Trouble with the lock file '%s': %s it failed (%s). Nothing was changed.\n", path,
           lock->failed_step ? lock->failed_step : "using", strerror(held.error));
    fflush(stdout);
    exit(kExitUsage);
}

void warn_of_unknown_control_keywords() {
    std::string control_file = program_directory_of(maint.index_file_name) + "kov.ctl";
    auto warn = [](char* line, int number, void*) {
        char word[kControlWordCapacity];
        if (control_keyword_of(line, word, sizeof word) >= 0) return;
        printf("Warning: unknown keyword '%s' in kov.ctl line %d; the door refuses the file.\n",
               word, number);
    };
    visit_control_lines(control_file.c_str(), kDoorControlLineChars, warn, nullptr);
}

void parse_command_line(int argc, char** argv) {
    set_usage_screen({"kovdelp", kSuiteVersion, print_banner, print_usage_text});
    answer_usage_request(argc, argv);
    if (argc < 2) usage_exit("Missing command line options!");
    maint.prefix = kDefaultPrefix;
    maint.delete_requested = 0;
    maint.pack_requested = 0;
    for (int i = 1; i < argc; ++i) parse_option(argv[i]);
    std::string directory = program_directory(argv[0]);
    maint.data_file_name = directory + maint.prefix + kDataSuffix;
    maint.index_file_name = directory + maint.prefix + kIndexSuffix;
    maint.log = sysop_log_of_board(maint.index_file_name);
}
