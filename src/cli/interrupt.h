#pragma once

// How mrpatch ends when it is interrupted.
//
// Ctrl-C, SIGTERM and SIGHUP (on Windows: the console's Ctrl-C, Ctrl-Break, close, log-off
// and shut-down events) no longer end the process where it stands: the files it was still
// writing are removed (RemoveUnfinishedFiles), "mrpatch: interrupted: run again to finish"
// goes to standard error, and the exit code is 128 + the signal number (130 for Ctrl-C).
// A signal that was ignored when the program started (nohup, a background job) stays
// ignored. A reader that goes away from standard output no longer ends it either: SIGPIPE
// is ignored, the write fails, and the command reports it (see cli.cpp).
//
// Call once, first thing, before any other thread is started: on POSIX the signals are
// taken by a thread of their own, and every later thread inherits the mask that keeps them
// away from the others.
void HandleInterruptions();

// The text written on an interruption, without the program name.
constexpr const char* kInterruptedText = "interrupted: run again to finish";
