// kovhost: a loopback host for trying the door the way callers meet it.
// It listens on 127.0.0.1 only, serves one caller at a time on one node, and
// for each call writes the node's last-caller record and runs the door with
// the caller's TCP socket on a descriptor. Callers who arrive while the node
// is busy are told so and let go.
#pragma once

#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "host/caller_record.h"

// kovhost ends with kExitOk, or kExitFault when it cannot serve (base/exit_codes.h); with --once
// it ends with the door's own.  Usage errors end through usage_exit with kExitUsage.

constexpr int kDefaultLineFd = 3;
constexpr int kDefaultNode = 1;
constexpr unsigned kDefaultMinutes = 60;
constexpr unsigned kDefaultScreenLines = 24;
constexpr char kDefaultCallerName[] = "Guest Caller";
constexpr char kDoorProgramName[] = "kovp";
constexpr char kControlFileName[] = "kov.ctl";

// Everything the command line sets; written once by host_parse_options.
struct HostSettings {
    int port = -1;  // 0 picks a free port, reported on start
    CallerRecord caller{kDefaultCallerName, kDefaultMinutes, true, kDefaultScreenLines};
    int node = kDefaultNode;             // the door's -T and the record's file name
    std::string door_path;               // empty: kovp beside kovhost; a directory: its kovp
    std::string record_dir;              // used when record_dir_given
    bool record_dir_given = false;       // else the door's kov.ctl says where
    int line_fd = kDefaultLineFd;        // the door's -P; 0 puts the socket on stdin and stdout
    bool once = false;                   // serve one call, end with the door's exit code
    bool quiet = false;                  // the door's local screen goes to /dev/null
    bool sysop_keys = false;             // the door reads kovhost's stdin as its local keyboard
    std::vector<std::string> door_args;  // passed to the door after -P and -T
};
extern HostSettings host;

// The text of --help and of the usage exit.
extern const char kHostUsage[];

// Reads argv into host; an error ends the process through usage_exit.
// --help prints the usage and ends with 0.
void host_parse_options(int argc, char** argv);

// The directory the door will look in for the record, from the settings or
// from the door's kov.ctl. Returns 1, or 0 when kov.ctl beside the door
// cannot be read (the door would stop at once, -r or not).
int host_record_dir(std::string* dir);
// Tells the sysop that kov.ctl is missing beside the door, and what to give.
void host_report_missing_control_file();

// Opens the listening socket on 127.0.0.1; -1 on failure (errno set).
int host_listen(int port, int* bound_port);

// Serves one accepted connection: writes the record, runs the door on it,
// and closes it when the door ends. Returns the door's exit code (128 +
// signal when it was killed, -1 when the door could not be started).
int host_serve_call(int conn, int listen_fd);

// Set from SIGINT/SIGTERM; the serving loops end the call and stop.
extern volatile int host_stop_requested;
