#pragma once

// What the command-line front end needs to know about its terminal.

#include <cstddef>

bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();
// Columns of the terminal on standard error; 80 when unknown.
size_t TerminalColumns();
// Whether the terminal on standard error understands the "erase line" escape code: not
// when TERM is unset or "dumb".
bool TerminalTakesEscapes();
// Standard output carries bytes unchanged (no newline translation on Windows).
void SetStdoutBinary();
