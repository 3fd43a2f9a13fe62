// The forwarding base of file-system fakes: a wrapper that overrides nothing behaves as
// its target, call for call.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/fake_files.h"

namespace {

// Reads a whole file through the interface under test, or gives "<missing>" when the open fails,
// so a failure shows as a wrong string in the comparison and not as a null dereference.
std::string ReadAll(CFileSystem& files, const std::string& path) {
  std::unique_ptr<CReadableFile> file;
  if (!files.OpenRead(path, &file).ok()) return "<missing>";
  // Sized from the file's reported size; one ReadAt from offset 0 is expected to fill it.
  std::string bytes(static_cast<size_t>(file->Size()), '\0');
  file->ReadAt(0, &bytes[0], bytes.size());
  return bytes;
}

TEST(FileSystemWrapper, ForwardsEveryCallToItsTarget) {
  CMemoryFileSystem memory;
  memory.freeSpace = 12345;
  memory.Put("/c/old", "old");
  // The wrapper overrides nothing, so each effect below is read back from `memory` directly, which
  // shows the call reached the target.
  CFileSystemWrapper files(memory);
  EXPECT_EQ(&files.Target(), &memory);

  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(files.OpenWrite("/c/new", &out).ok());
  ASSERT_TRUE(out->Append("fresh", 5).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ(memory.Get("/c/new"), "fresh");
  EXPECT_EQ(ReadAll(files, "/c/old"), "old");

  // Move keeps an existing target, Replace overwrites it: each reaches its own call.
  EXPECT_FALSE(files.Move("/c/new", "/c/old").ok());
  // The refused Move left the existing target's bytes as they were.
  EXPECT_EQ(memory.Get("/c/old"), "old");
  EXPECT_TRUE(files.Replace("/c/new", "/c/old").ok());
  EXPECT_EQ(memory.Get("/c/old"), "fresh");
  EXPECT_TRUE(files.Move("/c/old", "/c/moved").ok());
  EXPECT_EQ(memory.Get("/c/moved"), "fresh");

  EXPECT_FALSE(files.Exists("/c/sub/deeper"));
  // Intermediate folders are made too: /c/sub exists in the target afterwards.
  EXPECT_TRUE(files.MakeFolders("/c/sub/deeper").ok());
  EXPECT_TRUE(files.Exists("/c/sub/deeper"));
  EXPECT_TRUE(memory.Exists("/c/sub"));

  uint64_t free = 0;
  // The freeSpace set on the fake at the top comes back unchanged through the wrapper.
  EXPECT_TRUE(files.FreeSpace("/c", &free).ok());
  EXPECT_EQ(free, 12345u);

  EXPECT_TRUE(files.Delete("/c/moved").ok());
  EXPECT_FALSE(memory.Exists("/c/moved"));
  // Deleting a path that is already gone reports not-found, a kind the caller can tell apart from
  // other failures.
  const CResult missing = files.Delete("/c/moved");
  EXPECT_TRUE(missing.IsNotFound());
}

}  // namespace
