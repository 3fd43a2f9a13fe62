#pragma once

// UTF-8 as the program keeps every text: names, paths, messages.

#include <string>

// Whether `text` is well-formed UTF-8: no stray continuation byte, no truncated or
// overlong sequence, no surrogate (U+D800..U+DFFF) and nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text);

// `bytes` with every byte that is not printable ASCII written as \xNN: a name that cannot
// be read as text, shown in a message.
std::string EscapedBytes(const std::string& bytes);
