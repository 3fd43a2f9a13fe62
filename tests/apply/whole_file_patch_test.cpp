// Whole-file entries end to end on a real folder: the package delivers the new file as a
// one-member zip archive, which is unpacked in place, checked and renamed over the
// installed file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/coding.h"
#include "apply/on_disk_apply_test.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "verify/md5.h"

namespace {

// Two bytes, low byte first, as zip header fields are stored: 0x0102 gives 0x02 then 0x01.
std::string U16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
// Low half then high half, so U32(0x04034b50) gives the bytes 50 4b 03 04.
std::string U32(uint32_t v) {
  return U16(static_cast<uint16_t>(v)) + U16(static_cast<uint16_t>(v >> 16));
}

// windowBits -15 makes zlib write raw deflate with no zlib header or trailer, the form a zip
// member with method 8 holds. The buffer is sized by deflateBound, so one Z_FINISH call ends the
// stream; it is then cut to total_out.
std::string RawDeflate(const std::string& in) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zip archive with one deflated member.
std::string OneMemberZip(const std::string& name, const std::string& content) {
  // The CRC and the uncompressed size come from the plain content, the compressed size from the
  // deflated bytes.
  const std::string data = RawDeflate(content);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  // Fields shared by the local header and the central directory entry, in the order both use:
  // version needed 20, flags, method 8 (deflate), time, date, CRC, both sizes, name length and
  // extra length 0.
  const std::string common = U16(20) + U16(0) + U16(8) + U16(0) + U16(0x21) + U32(crc) +
                             U32(static_cast<uint32_t>(data.size())) +
                             U32(static_cast<uint32_t>(content.size())) +
                             U16(static_cast<uint16_t>(name.size())) + U16(0);
  const std::string local = U32(0x04034b50) + common + name + data;
  // The central entry puts "version made by" before the shared fields. After them come comment
  // length, disk number, internal and external attributes, and local header offset 0, because the
  // local header opens the archive.
  const std::string central =
      U32(0x02014b50) + U16(20) + common + U16(0) + U16(0) + U16(0) + U32(0) + U32(0) + name;
  // End record: disk numbers 0, one entry on this disk and in all, the central directory's size,
  // and its offset, which is the local part's length because the central entry follows it
  // directly.
  const std::string end = U32(0x06054b50) + U16(0) + U16(0) + U16(1) + U16(1) +
                          U32(static_cast<uint32_t>(central.size())) +
                          U32(static_cast<uint32_t>(local.size())) + U16(0);
  return local + central + end;
}

std::string Md5(const std::string& s) { return DigestBytes(s.data(), s.size()); }

// Numbered lines repeat until at least n bytes exist, then the result is cut to exactly n, so the
// content compresses well but no two lines are equal.
std::string Content(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the new file\n";
  s.resize(n);
  return s;
}

using WholeFilePatchTest = OnDiskApplyTest;

}  // namespace

// Names that are not archives by the exact ".pkg" rule all go through the zip.
TEST_F(WholeFilePatchTest, DeliveredFileIsUnpackedAndReplacesTheInstalledOne) {
  struct Case {
    const char* name;
    const char* onDisk;
    bool installedBefore;
    bool withDigest;
  };
  // The mixed-separator name ends up in nested folders that the apply creates. An empty digest
  // ("readme") still lets the entry install.
  const std::vector<Case> cases = {
      {"game.exe", "game.exe", true, true},
      {"readme", "readme", true, false},
      {"SHADERS.PKG", "SHADERS.PKG", true, true},
      {"added.dll", "added.dll", false, true},
      {"bin\\tools/helper.dll", "bin/tools/helper.dll", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so nothing left by one case reaches the next.
    CTempDir here;
    const std::string fresh = Content(200000);
    if (c.installedBefore) here.Write(c.onDisk, "old content");
    TestEntry e =
        WholeFileEntry(c.name, OneMemberZip(c.name, fresh), c.withDigest ? Md5(fresh) : "");
    EXPECT_TRUE(Apply({e}, {c.name}, here.path())) << trace.Dump();
    EXPECT_TRUE(here.Read(c.onDisk) == fresh);
    EXPECT_EQ(here.List(), std::vector<std::string>{c.onDisk});  // no ".temp_", no ".zip"
  }
}

TEST_F(WholeFilePatchTest, FileThatFailsItsChecksKeepsTheInstalledOne) {
  const std::string fresh = Content(5000);
  struct Case {
    const char* what;
    std::string zip;
    std::string oldDigest;
    const char* reason;
  };
  // The cases fail at different steps: the digest check after unpacking, finding a member under
  // the entry's name, and reading the bytes as a zip at all.
  const std::vector<Case> cases = {
      {"digest of another content", OneMemberZip("game.exe", fresh), Md5("other"),
       "the extracted file's digest is "},
      {"member under another name", OneMemberZip("other.exe", fresh), Md5(fresh),
       "cannot be extracted"},
      {"not a zip archive", "these bytes are not a zip archive at all", "", "cannot be extracted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // dir is shared across rounds, so the installed file is written again before each one.
    dir.Write("game.exe", "old content");
    // Taken before the apply, so the count below can demand exactly one new trace line for the
    // failure.
    const size_t linesBefore = trace.Lines().size();
    // A valid second entry goes with the failing one: Apply reports failure overall, yet the good
    // entry must still be installed.
    EXPECT_FALSE(Apply({WholeFileEntry("game.exe", c.zip, c.oldDigest),
                        WholeFileEntry("extra.txt", OneMemberZip("extra.txt", "extra"))},
                       {"game.exe", "extra.txt"}));
    EXPECT_EQ(dir.Read("game.exe"), "old content");
    EXPECT_EQ(dir.Read("extra.txt"), "extra");  // the other entry is still installed
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"extra.txt", "game.exe"}));
    EXPECT_TRUE(trace.Contains("game.exe is not patched: ")) << trace.Dump();
    EXPECT_TRUE(trace.Contains(c.reason)) << trace.Dump();
    // One failure, one line: the reason the extraction failed is in it.
    EXPECT_EQ(trace.Lines().size(), linesBefore + 1) << trace.Dump();
    // Removed so the next round installs extra.txt as a new file again and the listing check
    // holds.
    std::remove(dir.Path("extra.txt").c_str());
  }
}

// An added file whose entry fails takes the folders this run made for it along; folders
// that were there before, or that hold another entry's file, stay.
TEST_F(WholeFilePatchTest, FoldersMadeForAFailedEntryAreRemovedAgain) {
  const std::string broken = "these bytes are not a zip archive at all";
  dir.Write("data/old.txt", "there before");
  // The broken entries each need folders: addons/sub is wholly new, data/new sits under a folder
  // that existed, and shared also receives the valid good.dll.
  EXPECT_FALSE(Apply({WholeFileEntry("addons/sub/x.dll", broken),
                      WholeFileEntry("data/new/y.dll", broken),
                      WholeFileEntry("shared/bad.dll", broken),
                      WholeFileEntry("shared/good.dll", OneMemberZip("shared/good.dll", "good"))},
                     {"addons/sub/x.dll", "data/new/y.dll", "shared/bad.dll", "shared/good.dll"}));
  // addons and addons/sub were made only for the failed x.dll, so both go; data existed before and
  // stays with only data/new removed.
  EXPECT_FALSE(dir.Exists("addons"));
  EXPECT_FALSE(dir.Exists("data/new"));
  EXPECT_TRUE(dir.Exists("data"));
  EXPECT_EQ(dir.Read("shared/good.dll"), "good");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"data/old.txt", "shared/good.dll"}));
}
