#pragma once
// SIGINT and SIGTERM ask the server to stop: the first sets a flag that the main loop reads every
// turn (at least every 10 ms), so the server can drop its players with a notice and exit with
// status 0; a second one ends the process at once, for a stop that hangs.

#include <atomic>

// The flag the handlers set. Lock-free, so a signal handler may store to it.
std::atomic<bool>& stopRequested();

// Installs the handlers for SIGINT and SIGTERM. The exit status of a forced end is 128 plus the
// signal number, as a shell reports a process killed by it.
void installStopSignals();

// SIGHUP asks the server to read its files again: the handler only sets this flag, which the
// main loop takes (and clears) after a step, and reads the key files (secure mode) and the ban
// file (<admin>) again. Installed with either of them only; otherwise SIGHUP keeps its default
// action.
std::atomic<bool>& reloadRequested();
void installReloadSignal();
