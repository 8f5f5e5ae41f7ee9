// The exit codes of every program of the suite, in one place.
#pragma once

constexpr int kExitOk = 0;       // done; a sound database (kovchk); --help and --version
constexpr int kExitFault = 1;    // a fatal error of the store, a fault found, a write that failed
constexpr int kExitUsage = 255;  // a wrong command line or a file that cannot be opened; no memory

// kovhost's call: a door that ends by a signal ends the host with the base plus its number, and
// a door that cannot be started ends the host's child with kExitExecFailed, as a shell does.
constexpr int kExitSignalBase = 128;
constexpr int kExitExecFailed = 127;
