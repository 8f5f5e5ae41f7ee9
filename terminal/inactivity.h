// The inactivity timeout of a remote call (kov.ctl `inactivity`): after that many minutes
// without a key the caller is warned once, and a minute after that the call ends as at the
// time limit.  Any key starts the quiet spell over and arms the warning again.  Off when the
// setting is 0, and never in local mode.
#pragma once

// Notes that the caller typed just now.
void note_caller_key();

// Called by check_time_limit: shows the warning when it is due; 1 once the call is to end
// (after showing why, at every call from then on), else 0.
int check_inactivity();

// 1 once the quiet spell has lasted past the warning's minute (the call is due to end), else
// 0; shows nothing.  Asked while the line takes no output.
int inactivity_over();

// The wall-clock second at which check_inactivity has something to do next (the warning while
// it is armed, else the end), or -1 when the timeout is off; for the wait's deadline.
long long inactivity_next_moment();
