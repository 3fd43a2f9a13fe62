// Links planted in the install folder never carry a write out of it: a temporary name that
// is a link is replaced, not written through, and a folder on an entry's path that leads
// out of the install folder fails that entry before anything is written.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "apply/on_disk_apply_test.h"
#include "support/disk_tricks.h"
#include "support/temp_dir.h"
#include "verify/md5.h"

namespace {

std::string U16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string U32(uint32_t v) {
  return U16(static_cast<uint16_t>(v)) + U16(static_cast<uint16_t>(v >> 16));
}

// A zip archive holding `content` stored (not compressed) under `name`.
std::string StoredZip(const std::string& name, const std::string& content) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  const std::string size = U32(static_cast<uint32_t>(content.size()));
  const std::string common = U16(20) + U16(0) + U16(0) + U16(0) + U16(0x21) + U32(crc) + size +
                             size + U16(static_cast<uint16_t>(name.size())) + U16(0);
  const std::string local = U32(0x04034b50) + common + name + content;
  const std::string central =
      U32(0x02014b50) + U16(20) + common + U16(0) + U16(0) + U16(0) + U32(0) + U32(0) + name;
  return local + central + U32(0x06054b50) + U16(0) + U16(0) + U16(1) + U16(1) +
         U32(static_cast<uint32_t>(central.size())) + U32(static_cast<uint32_t>(local.size())) +
         U16(0);
}

TestEntry Whole(const std::string& name, const std::string& content) {
  return WholeFileEntry(name, StoredZip(name, content), DigestBytes(content.data(), content.size()));
}

void Link(const std::string& target, const std::string& at) {
  ASSERT_TRUE(PlantSymlink(target, at)) << at;
}

bool IsLink(const std::string& path) { return IsSymlink(path); }

using LinksTest = OnDiskApplyTest;

}  // namespace

TEST_F(LinksTest, TemporaryNamesThatAreLinksAreReplacedNotWrittenThrough) {
  CTempDir outside;
  outside.Write("victim", "precious");
  outside.Write("victim2", "also precious");
  dir.Write("readme.txt", "old readme");
  // A link to a file outside, a dangling link, and a link where the archive copy goes.
  Link(outside.Path("victim"), dir.Path(".temp_readme.txt"));
  Link(outside.Path("created"), dir.Path(".temp_new.txt"));
  Link(outside.Path("victim2"), dir.Path(".temp_readme.txt.zip"));
  // A hard link too: truncating it would empty the file outside.
  outside.Write("victim3", "precious as well");
  ASSERT_TRUE(PlantHardLink(outside.Path("victim3"), dir.Path(".temp_other.txt")));
  dir.Write("other.txt", "old other");

  EXPECT_TRUE(Apply({Whole("readme.txt", "new readme"), Whole("new.txt", "added"),
                     Whole("other.txt", "new other")},
                    {"readme.txt", "new.txt", "other.txt"}))
      << trace.Dump();
  EXPECT_EQ(outside.Read("victim"), "precious");
  EXPECT_EQ(outside.Read("victim2"), "also precious");
  EXPECT_EQ(outside.Read("victim3"), "precious as well");
  EXPECT_FALSE(outside.Exists("created"));
  EXPECT_EQ(dir.Read("readme.txt"), "new readme");
  EXPECT_EQ(dir.Read("new.txt"), "added");
  EXPECT_EQ(dir.Read("other.txt"), "new other");
  EXPECT_FALSE(IsLink(dir.Path(".temp_readme.txt")));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"new.txt", "other.txt", "readme.txt"}));
}

TEST_F(LinksTest, AFolderThatLeadsOutFailsItsEntryBeforeAnythingIsWritten) {
  CTempDir outside;
  outside.Write("bin/render.dll", "someone else's file");
  dir.Write("bin-real/engine.dll", "old engine");
  dir.Write("other.txt", "old other");
  Link(outside.Path("bin"), dir.Path("bin"));          // leads out
  Link(dir.Path("bin-real"), dir.Path("lib"));         // stays inside
  Link(outside.Path("nowhere"), dir.Path("dangling"));  // leads to nothing

  EXPECT_FALSE(Apply({Whole("bin/render.dll", "new render"), Whole("bin/sub/x.dll", "x"),
                      Whole("lib/engine.dll", "new engine"), Whole("dangling/y.dll", "y"),
                      Whole("other.txt", "new other")},
                     {"bin/render.dll", "bin/sub/x.dll", "lib/engine.dll", "dangling/y.dll",
                      "other.txt"}));
  EXPECT_EQ(outside.List(), std::vector<std::string>{"bin/render.dll"});
  EXPECT_EQ(outside.Read("bin/render.dll"), "someone else's file");
  EXPECT_EQ(dir.Read("bin-real/engine.dll"), "new engine");
  EXPECT_EQ(dir.Read("other.txt"), "new other");
  const std::string lines = trace.Dump();
  for (const char* name : {"bin/render.dll", "bin/sub/x.dll", "dangling/y.dll"}) {
    EXPECT_NE(lines.find(std::string(name) + " is not patched: it would be written outside the "
                                             "install folder"),
              std::string::npos)
        << lines;
  }
}
