/*
 * IsValidUtf8 accepts only well-formed UTF-8. It refuses cut-short sequences, overlong forms,
 * surrogates, code points above U+10FFFF and stray continuation bytes. EscapedBytes renders text
 * for messages: printable ASCII stays as it is and every other byte becomes a lowercase \xNN.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, TellsWellFormedFromBrokenText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain.txt", true},
      {"caf\xC3\xA9.txt", true},                 // é
      {"\xEC\x9D\xBD\xEC\x96\xB4\xEB\xB3\xB4\xEA\xB8\xB0", true},  // 읽어보기
      {"\xF0\x9F\x98\x80", true},                // U+1F600
      {"caf\xE9.txt", false},                    // Latin-1 é
      {"\xC3", false},                           // cut short
      {"\xC0\xAF", false},                       // overlong '/'
      {"\xE0\x80\xAF", false},                   // overlong, three bytes
      {"\xED\xA0\x80", false},                   // a surrogate
      {"\xF4\x90\x80\x80", false},               // above U+10FFFF
      {"\x80", false},                           // a stray continuation byte
      {"\xBC\xAD\xC0\xCC", false},               // CP949 bytes
  };
  for (const Case& c : cases) {
    // The failure message escapes the input, so a broken case prints legibly.
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << EscapedBytes(c.text);
  }
}

TEST(Utf8, EscapedBytesShowsWhatIsNotPrintableAscii) {
  // The backslash is printable ASCII, so it is not escaped or doubled.
  EXPECT_EQ(EscapedBytes("a\\b.txt"), "a\\b.txt");
  EXPECT_EQ(EscapedBytes("caf\xE9\x01"), "caf\\xe9\\x01");
}
