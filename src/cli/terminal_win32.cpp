#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <cstdio>

#include "cli/terminal.h"

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
size_t TerminalColumns() { return 80; }
// A console that has not been switched to virtual-terminal processing prints escape codes
// as text: redraw with carriage returns only.
bool TerminalTakesEscapes() { return false; }

void SetStdoutBinary() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}
