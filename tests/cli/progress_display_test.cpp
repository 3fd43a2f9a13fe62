/*
 * Tests the tool's text output and argument handling through its public functions, comparing each
 * result with an exact expected string. The progress-line and byte and time formatters are called
 * directly. CProgressDisplay writes into temporary files that stand in for the bar and trace
 * streams, and their bytes are compared afterwards. The JSON escaper and writer are checked the
 * same way, and COptionParser through a small table of specs.
 */
#include "cli/progress_display.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "cli/json_text.h"
#include "cli/options.h"

namespace {

// A filesDone of -1 leaves the file count out of the line.
CProgressFigures Figures(uint64_t done, uint64_t total, double seconds, const char* status,
                         uint64_t baseline = 0, int64_t filesDone = -1, int64_t filesTotal = 0) {
  CProgressFigures f;
  f.done = done;
  f.total = total;
  f.seconds = seconds;
  f.status = status;
  f.baseline = baseline;
  f.filesDone = filesDone;
  f.filesTotal = filesTotal;
  return f;
}

// On the 24-cell bar, 512 of 1024 bytes after 1 s gives 12 hashes and 512 B/s, and the 512 bytes
// left take 0:01. In the files case, 10 MiB in 100 s is 102.4 KiB/s, and the 10 MiB left take
// 1:40.
TEST(ProgressLine, ShowsBarPercentBytesSpeedTimeLeftAndStatus) {
  struct Case {
    CProgressFigures figures;
    size_t width;
    const char* expected;
  } cases[] = {
      {Figures(0, 0, 0.0, "Creating PatchData...."), 200,
       "[........................]   0%  0 B / 0 B  Creating PatchData...."},
      {Figures(512, 1024, 1.0, "Patch char1.pkg "), 200,
       "[############............]  50%  512 B / 1.00 KiB  512 B/s  0:01 left  Patch char1.pkg"},
      {Figures(3u << 20, 3u << 20, 2.0, ""), 200,
       "[########################] 100%  3.00 MiB / 3.00 MiB  1.50 MiB/s"},
      // No speed before a second has passed: the first frames measure start-up.
      {Figures(150u << 20, 300u << 20, 0.001, "x"), 200,
       "[############............]  50%  150 MiB / 300 MiB  x"},
      // The speed counts only what was done after the baseline; so does the time left.
      {Figures(60, 100, 2.0, "x", 40), 200,
       "[##############..........]  60%  60 B / 100 B  10 B/s  0:04 left  x"},
      {Figures(10u << 20, 20u << 20, 100.0, "", 0, 3, 12), 200,
       "[############............]  50%  3/12 files  10.0 MiB / 20.0 MiB  102 KiB/s  1:40 left"},
      {Figures(1, 7201, 1.0, ""), 200,
       "[........................]   0%  1 B / 7.03 KiB  1 B/s  2:00:00 left"},
      // More done than total (already patched entries) never shows past 100 %.
      {Figures(200, 100, 0.0, "x"), 200, "[########################] 100%  200 B / 100 B  x"},
      // Only the first line of the status, cut to the terminal's width.
      {Figures(1, 3, 0.0, "first\nsecond"), 200,
       "[########................]  33%  1 B / 3 B  first"},
      {Figures(1, 3, 0.0, "a long status text"), 40, "[########................]  33%  1 B / 3"},
  };
  // A trailing space in the status is dropped. At width 40 the line is cut mid-field: the
  // 26-character bar, "  33%" and "  1 B / 3" make exactly 40.
  for (const Case& c : cases) EXPECT_EQ(FormatProgressLine(c.figures, c.width), c.expected);
}

// Sizes above bytes show three significant digits, as in 1.50, 50.0 and 300. Durations round up,
// so 0.2 s shows 0:01 and 3599.5 s becomes 1:00:00.
TEST(ProgressLine, BytesInBinaryUnits) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.50 KiB");
  EXPECT_EQ(FormatBytes(50u << 20), "50.0 MiB");
  EXPECT_EQ(FormatBytes(uint64_t{300} << 30), "300 GiB");
  EXPECT_EQ(FormatDuration(0.2), "0:01");
  EXPECT_EQ(FormatDuration(59.0), "0:59");
  EXPECT_EQ(FormatDuration(3599.5), "1:00:00");
}

// Flushes first so that buffered writes reach the file, then reads everything from the start.
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  return s;
}

// Frames are formatted at width 79 for a display of width 80. The bar stream holds three erase
// codes: one before each frame and one clearing the bar between them. The frame updated while
// paused is never written, and Finish ends with a newline. LastLine returns the trace line, not
// the status.
TEST(ProgressDisplay, TraceLinesAndQuestionsClearTheBarFirst) {
  FILE* bar = std::tmpfile();
  FILE* trace = std::tmpfile();
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(trace, nullptr);
  {
    CProgressDisplay display(bar, trace, 80);
    display.Update(Figures(1, 2, 0.0, "one"));
    display.Line("To Compare File Start ..");
    display.Pause();
    display.Update(Figures(2, 2, 0.0, "hidden while a question is open"));
    display.Resume();
    display.Update(Figures(2, 2, 0.0, "two"));
    display.Finish();
    EXPECT_EQ(display.LastLine(), "To Compare File Start ..");
  }
  const std::string erase = "\r\033[K";
  EXPECT_EQ(ReadAll(trace), "To Compare File Start ..\n");
  const std::string line1 = FormatProgressLine(Figures(1, 2, 0.0, "one"), 79);
  const std::string line2 = FormatProgressLine(Figures(2, 2, 0.0, "two"), 79);
  EXPECT_EQ(ReadAll(bar), erase + line1 + erase + erase + line2 + "\n");
  std::fclose(bar);
  std::fclose(trace);
}

// With false as the fourth argument, no escape byte is written; each frame only starts with a
// carriage return.
TEST(ProgressDisplay, ADumbTerminalGetsNoEscapeCodes) {
  FILE* bar = std::tmpfile();
  FILE* trace = std::tmpfile();
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(trace, nullptr);
  {
    CProgressDisplay display(bar, trace, 80, false);
    display.Update(Figures(1, 2, 0.0, "a longer status"));
    display.Update(Figures(2, 2, 0.0, "short"));
    display.Line("trace");
    display.Finish();
  }
  const std::string line1 = FormatProgressLine(Figures(1, 2, 0.0, "a longer status"), 79);
  const std::string line2 = FormatProgressLine(Figures(2, 2, 0.0, "short"), 79);
  const std::string written = ReadAll(bar);
  EXPECT_EQ(written.find('\033'), std::string::npos);
  // The shorter frame is padded over the longer one; a trace line blanks the bar.
  EXPECT_EQ(written, "\r" + line1 + "\r" + line2 + std::string(line1.size() - line2.size(), ' ') +
                         "\r" + std::string(line1.size(), ' ') + "\r");
  EXPECT_EQ(ReadAll(trace), "trace\n");
  std::fclose(bar);
  std::fclose(trace);
}

// With null streams nothing is written, yet each Line is kept in order.
TEST(ProgressDisplay, WithoutAReportStreamLinesAreKeptNotPrinted) {
  CProgressDisplay display(nullptr, nullptr, 80);
  display.Line("first");
  display.Line("second");
  EXPECT_EQ(display.LastLine(), "second");
  EXPECT_EQ(display.Lines(), (std::vector<std::string>{"first", "second"}));
}

// A null bar stream means Update, Pause and Finish write nothing, while trace lines still arrive.
TEST(ProgressDisplay, WithoutABarOnlyTraceLinesAreWritten) {
  FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  CProgressDisplay display(nullptr, trace, 80);
  display.Update(Figures(1, 2, 1.0, "status"));
  display.Line("a trace line");
  display.Pause();
  display.Finish();
  EXPECT_EQ(ReadAll(trace), "a trace line\n");
  std::fclose(trace);
}

TEST(JsonText, EscapesWhatJsonRequires) {
  struct Case {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"char1.pkg", "\"char1.pkg\""},
      {"data\\x \"y\"", "\"data\\\\x \\\"y\\\"\""},
      {"a\nb\tc\x01", "\"a\\nb\\tc\\u0001\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},             // valid UTF-8 passes through
      {"\xB1\xDB\xC7", "\"\\u00b1\\u00db\\u00c7\""},  // a legacy code page
      {"\xE2\x82", "\"\\u00e2\\u0082\""},             // a cut sequence
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.bytes), c.json);
}

// Objects inside an array get their own lines with a two-space indent, while strings stay inline.
// Real prints three decimals, and the text ends with a newline.
TEST(JsonWriter, PlacesCommasAndPutsEachListedObjectOnItsOwnLine) {
  CJsonWriter json;
  json.BeginObject().Key("name").String("a\"b").Key("n").Number(3).Key("s").Signed(-2);
  json.Key("ok").Bool(true).Key("none").Null().Key("t").Real(1.5);
  json.Key("list").BeginArray().BeginObject().Key("i").Number(0).EndObject();
  json.BeginObject().Key("i").Number(1).EndObject().EndArray();
  json.Key("words").BeginArray().String("x").String("y").EndArray();
  json.Key("empty").BeginArray().EndArray().EndObject();
  EXPECT_EQ(json.Text(),
            "{\"name\": \"a\\\"b\", \"n\": 3, \"s\": -2, \"ok\": true, \"none\": null, "
            "\"t\": 1.500, \"list\": [\n  {\"i\": 0},\n  {\"i\": 1}\n], \"words\": [\"x\", \"y\"], "
            "\"empty\": []}\n");
}

}  // namespace

namespace {

// Every option and operand the parser saw, as "id=value" and "operand".
std::vector<std::string> ParseAll(const CArgs& args, std::string* error) {
  const std::vector<COptionSpec> specs = {
      {1, "output", 'o', true}, {2, "quiet", 'q', false}, {3, "verbose", 'v', false},
      {4, "json", 0, false}};
  COptionParser parser(args, specs);
  std::vector<std::string> seen;
  int id = 0;
  std::string value;
  // Stops at the end or at the first error. Items seen before an error are kept, so "-q -o"
  // returns "2=" together with the message.
  for (;;) {
    const COptionParser::EItem item = parser.Next(&id, &value);
    if (item == COptionParser::EItem::kEnd) break;
    if (item == COptionParser::EItem::kError) {
      *error = parser.Error();
      break;
    }
    seen.push_back(item == COptionParser::EItem::kOperand ? value
                                                          : std::to_string(id) + "=" + value);
  }
  return seen;
}

TEST(OptionParser, TakesTheUsualSpellings) {
  struct Case {
    CArgs args;
    std::vector<std::string> seen;
    const char* error;
  } cases[] = {
      {{"-o", "out", "file"}, {"1=out", "file"}, ""},
      {{"-oout"}, {"1=out"}, ""},
      {{"--output", "out"}, {"1=out"}, ""},
      {{"--output=out=x"}, {"1=out=x"}, ""},
      {{"--output="}, {"1="}, ""},
      {{"-qv", "-o", "a", "b"}, {"2=", "3=", "1=a", "b"}, ""},
      {{"-qo", "a"}, {"2=", "1=a"}, ""},
      {{"--", "-q", "--json"}, {"-q", "--json"}, ""},
      {{"-", "--json"}, {"-", "4="}, ""},
      {{"--bogus"}, {}, "unknown option '--bogus'"},
      {{"-x"}, {}, "unknown option '-x'"},
      {{"--json=1"}, {}, "option '--json' takes no value"},
      {{"--output"}, {}, "option '--output' needs a value"},
      {{"-q", "-o"}, {"2="}, "option '-o' needs a value"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseAll(c.args, &error), c.seen) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
  }
}

}  // namespace
