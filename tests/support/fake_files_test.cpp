/*
 * Tests the fault wrapper, which fails one chosen call, fails calls by path and logs each changing
 * call in order, and also the memory file system's handling of separators and existing targets.
 */
#include "support/fake_files.h"

#include <gtest/gtest.h>

TEST(FaultFileSystem, FailsTheNthCallOfAnOperationOnly) {
  CMemoryFileSystem memory;
  CFaultFileSystem faults(memory);
  // Counting starts at this call, so only the second Append fails; the first and third go through.
  faults.FailAt(CFaultFileSystem::kAppend, 2);
  std::unique_ptr<CWritableFile> f;
  ASSERT_TRUE(faults.OpenWrite("/d/f", &f).ok());
  EXPECT_TRUE(f->Append("a", 1).ok());
  const CResult second = f->Append("b", 1);
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(second.IsNoSpace());
  EXPECT_EQ(second.osCode(), 0);  // a portable failure: no system number
  EXPECT_NE(second.message().find("No space left on device"), std::string::npos);
  EXPECT_TRUE(f->Append("c", 1).ok());
  EXPECT_TRUE(f->Close().ok());
  // The failed Append wrote nothing, so "b" is missing from the stored content.
  EXPECT_EQ(memory.Get("/d/f"), "ac");
  // The failing call is counted too, which makes three Appends in all.
  EXPECT_EQ(faults.Calls(CFaultFileSystem::kAppend), 3);
}

TEST(FaultFileSystem, RecordsDeletesReplacesAndMovesInOrder) {
  CMemoryFileSystem memory;
  memory.Put("/d/a", "1");
  memory.Put("/d/b", "2");
  CFaultFileSystem faults(memory);
  // The second Replace fails because its paths contain "locked"; the first one passes.
  faults.FailPath(CFaultFileSystem::kReplace, "locked");
  EXPECT_TRUE(faults.Replace("/d/a", "/d/c").ok());
  EXPECT_FALSE(faults.Replace("/d/b", "/d/locked").ok());
  EXPECT_TRUE(faults.Move("/d/b", "/d/e").ok());
  // Deleting a file that is not there fails in memory, yet the log lists it, as it lists the
  // failed replace: entries are made whether or not the call succeeds.
  EXPECT_FALSE(faults.Delete("/d/zzz").ok());
  EXPECT_EQ(faults.Log(), (std::vector<std::string>{"replace /d/a -> /d/c",
                                                    "replace /d/b -> /d/locked",
                                                    "move /d/b -> /d/e", "delete /d/zzz"}));
  EXPECT_EQ(memory.Get("/d/c"), "1");
  // "/d/b" survived the failed Replace, so the later Move still found it.
  EXPECT_EQ(memory.Get("/d/e"), "2");
}

TEST(MemoryFileSystem, MoveRefusesAnExistingTargetAndSeparatorsAreEqual) {
  CMemoryFileSystem memory;
  // The backslash makes this the same key as "/c/dir/x".
  memory.Put("/c/dir\\x", "x");
  memory.Put("/c/y", "y");
  // Move refuses a target that exists under the other spelling, while Replace overwrites it.
  EXPECT_FALSE(memory.Move("/c/y", "/c/dir/x").ok());
  bool found = false;
  EXPECT_EQ(memory.Get("/c/dir/x", &found), "x");
  EXPECT_TRUE(found);
  EXPECT_TRUE(memory.Replace("/c/y", "/c/dir/x").ok());
  EXPECT_EQ(memory.Get("/c/dir\\x"), "y");
}
