// The exit codes of every program of the suite, in one place.
#pragma once

constexpr int kExitOk = 0;       // done; a sound database (kovchk); --help and --version
constexpr int kExitFault = 1;    // a fatal error of the store, a fault found, a write that failed
constexpr int kExitUsage = 255;  // a wrong command line or a file that cannot be opened; no memory
