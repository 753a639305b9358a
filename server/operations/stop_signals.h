#pragma once
// The signals the server acts on, each by setting a flag that the main loop reads every turn (at
// least every 10 ms):
//   SIGINT, SIGTERM  stop: the server drops its players with a notice and exits with status 0; a
//                    second one ends the process at once, for a stop that hangs. With drains
//                    enabled (<drainSeconds>), the first SIGTERM asks for a drain instead, and
//                    the next SIGINT or SIGTERM for the stop.
//   SIGHUP           reload (server/operations/reloaders.h), as often as it comes.
//   SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM  ignored: none of them may end a running match.

#include <atomic>

// The flag the handlers set. Lock-free, so a signal handler may store to it.
std::atomic<bool>& stopRequested();

// Installs the handlers for SIGINT and SIGTERM. The exit status of a forced end is 128 plus the
// signal number, as a shell reports a process killed by it.
void installStopSignals();

// Whether the first SIGTERM asks for a drain rather than a stop; off unless set.
void setDrainOnTerminate(bool drain);
// Raised by the first SIGTERM when drains are enabled, and by startDrain. Never lowered.
std::atomic<bool>& drainRequested();
// From any thread (the admin interface): a drain is asked for, as by a first SIGTERM; the main
// loop begins it after its next step. Asking again changes nothing.
void startDrain();

// SIGHUP asks the server to reload: the handler only sets this flag, which the main loop takes
// (and clears) after a step.
std::atomic<bool>& reloadRequested();
void installReloadSignal();

// SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM ignored, so that none of them ends the process.
void ignoreStraySignals();
