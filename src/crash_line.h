// A single-file run that crashes (in the import library, most often) says
// so in one line on standard error and leaves the log empty, as a failed
// import does, before it ends by the same signal.
#pragma once

// Handles SIGSEGV, SIGBUS, SIGABRT, SIGFPE and SIGILL on an alternate
// stack (a scene nested past the stack's end overflows it): one line naming
// the signal and `model` (as a terminal shows it, see TerminalText: the
// handler may not allocate; kept by pointer: it must live for the run), the
// log emptied, then the signal's own end (status 128 + its number).
void SayCrashes(const char* model);
// The descriptor of the run's log, which a crash empties; -1: none.
void SetCrashLog(int fd);
