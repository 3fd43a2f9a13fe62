// The run's log file: one run per file, every trace line in it as well as passed on.

#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

// The file's earlier content is gone after Open; Note lines go to the file only, while Line lines
// go to the file and on to `next`.
TEST(LogFileTrace, EachOpenReplacesTheFileAndLinesGoOnToo) {
  CTempDir dir;
  const std::string path = dir.Path("MRPatch.log");
  dir.Write("MRPatch.log", "the previous run's lines\n");
  CRecordingTrace next;
  {
    CLogFileTrace log(next);
    ASSERT_TRUE(log.Open(path));
    EXPECT_EQ(log.Path(), path);
    log.Note("started");
    log.Line("To Compare File Start ..");
    log.Line("a.pkg is not patched: cannot write the temporary file: no space");
    // Flushed line by line: readable while the program still runs.
    EXPECT_EQ(dir.Read("MRPatch.log"),
              "started\nTo Compare File Start ..\n"
              "a.pkg is not patched: cannot write the temporary file: no space\n");
  }
  // Only the two Line calls reached `next`; "started" came from Note and went to the file alone.
  EXPECT_EQ(next.Lines(), (std::vector<std::string>{
                              "To Compare File Start ..",
                              "a.pkg is not patched: cannot write the temporary file: no space"}));
}

TEST(LogFileTrace, WithoutAFileLinesStillGoOn) {
  CTempDir dir;
  CRecordingTrace next;
  CLogFileTrace log(next);
  // The folder does not exist, so Open fails; the trace still works without a file, and Path stays
  // empty.
  EXPECT_FALSE(log.Open(dir.Path("no such folder/MRPatch.log")));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.Path(), "");
  log.Note("nowhere");
  log.Line("a line");
  EXPECT_EQ(next.Lines(), std::vector<std::string>{"a line"});
}

TEST(TemporaryFolder, TmpdirOrTmpEndingInASeparator) {
  // TMPDIR is process-wide, so its value is kept here and put back at the end for the tests that
  // run afterwards.
  const char* saved = ::getenv("TMPDIR");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", "/var/tmp/user", 1);
  // An absolute TMPDIR is used as it is, with a separator appended.
  EXPECT_EQ(TemporaryFolder(), "/var/tmp/user/");
  ::setenv("TMPDIR", "relative", 1);  // not a folder one can rely on
  EXPECT_EQ(TemporaryFolder(), "/tmp/");
  ::unsetenv("TMPDIR");
  // With TMPDIR unset, the result falls back to /tmp/ as well.
  EXPECT_EQ(TemporaryFolder(), "/tmp/");
  // When TMPDIR was unset before the test, the unsetenv above has already restored that state.
  if (saved != nullptr) ::setenv("TMPDIR", before.c_str(), 1);
}
