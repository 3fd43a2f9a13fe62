/*
 * Checks that text is well-formed UTF-8 by decoding each multi-byte sequence, and shows arbitrary
 * bytes as printable ASCII with hexadecimal escapes.
 */
#include "base/utf8.h"

#include <cstdint>

bool IsValidUtf8(const std::string& text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t point = 0;
    uint32_t least = 0;
    // The lead byte gives the sequence length, its payload bits and the smallest code point that
    // length may encode.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, point = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, point = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, point = c & 0x07, least = 0x10000;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800,
    // a surrogate.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string EscapedBytes(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (char ch : bytes) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += ch;
    } else if (c == '\\') {
      shown += '\\';
    } else {
      // Example: byte 0xE9 becomes \xe9, in lower-case hex.
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  return shown;
}
