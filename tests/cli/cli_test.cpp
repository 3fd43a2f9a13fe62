// mrpatch as a user runs it: the real executable in a child process, its exit code, its
// standard output and its standard error (standard input is not a terminal).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include <zlib.h>

#include "base/coding.h"
#include "apply/undo_journal.h"
#include "base/content_hash.h"
#include "build/file_digests.h"
#include "cli/json_text.h"
#include "cli/json_schema.h"
#include "cli/progress_display.h"
#include "support/sample_client.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "verify/md5.h"

namespace {

// The archive index digest of an archive built by MakeArchive: the index starts at the u32
// at byte 20 and runs to the end.
std::string DigestOfArchive(const std::string& archive) {
  // DecodeFixed32 reads the four bytes at offset 20 as the index's start. The digest covers from
  // there to the last byte, so it changes with any byte of the index and with none before it.
  const uint32_t at = DecodeFixed32(reinterpret_cast<const uint8_t*>(archive.data()) + 20);
  return DigestBytes(archive.data() + at, archive.size() - at);
}

// One finished child run: code is the exit status, or -1 when the shell did not exit normally.
struct CToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary folder as the working directory of every run, so relative paths
// in args resolve inside it.
class CliTest : public ::testing::Test {
 protected:
  // Runs `program` with `args` (a shell word list) in the test folder.
  CToolRun Run(const std::string& args, const std::string& program = MRPATCH_CLI_PATH) {
    // Paths are single-quoted but args are pasted unquoted, so the shell splits them into words
    // and callers quote words themselves. Standard input is /dev/null so the tool never sees a
    // terminal. Both outputs go to hidden files in the test folder, which the next run overwrites.
    const std::string command = "cd '" + dir.path() + "' && '" + program + "' " + args +
                                " </dev/null >'" + dir.Path(".out") + "' 2>'" + dir.Path(".err") +
                                "'";
    const int status = std::system(command.c_str());
    CToolRun run;
    // WEXITSTATUS holds eight bits, so exit codes compare as 0 to 255. A run ended by a signal
    // reads as -1.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = dir.Read(".out");
    run.err = dir.Read(".err");
    return run;
  }

  void WritePackage(const std::string& name, const std::vector<uint8_t>& bytes) {
    dir.Write(name, std::string(bytes.begin(), bytes.end()));
  }

  // The sample client in old/ and new/, its package in patch.pkgdata.
  void BuildSample() {
    // The old and new client trees land in old/ and new/ under the test folder. The package is
    // built by the tool itself, so every later step depends on this build succeeding.
    client = MakeSampleClient(3);
    WriteClient(dir, "old", client.oldFiles);
    WriteClient(dir, "new", client.newFiles);
    const CToolRun r = Run("build --old old --new new -o patch.pkgdata");
    ASSERT_EQ(r.code, 0) << r.err;
  }

  void ExpectNewClient(const std::string& folder) {
    const std::map<std::string, std::string> installed = ReadClient(dir, folder);
    // Only files of the new client are checked: each must exist with the new content. Files the
    // new version lacks may remain installed.
    for (const auto& f : client.newFiles) {
      auto it = installed.find(f.first);
      ASSERT_NE(it, installed.end()) << f.first;
      EXPECT_TRUE(it->second == f.second) << f.first << " is not the new version";
    }
  }

  static size_t Lines(const std::string& text) {
    // Counts newline characters, so a text whose last line lacks a newline counts one line less.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  CTempDir dir;
  CSampleClient client;
};

TEST_F(CliTest, UsageErrorsExitWith2) {
  // Each case is pasted as shell words. "apply --install-dir ''" passes an empty folder name, and
  // the empty case passes no arguments at all.
  const char* cases[] = {
      "",  // no command and no package carried
      "frobnicate",
      "apply --yes --no",
      "apply --package",
      "apply --install-dir ''",
      "apply --in-place --rebuild",
      "apply extra",
      "inspect",
      "inspect a b",
      "inspect --bogus a",
      "digest",
      "build --old a --new b",
      "build --old a -o c",
      "build --old a --new b -o c --block-size 7",
      "embed --package p",
      "embed -o out",
      "embed --package p -o out stray",
      "apply --package=",
      "apply --yes=1",
      "inspect --json=1 a",
      "digest -x a",
      "help a b",
      "help nope",
      "--bogus",
      "build --old a --new b -o",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    const CToolRun r = Run(args);
    EXPECT_EQ(r.code, 2);
    // compare(0, 9, ...) checks the exact 9-character prefix "mrpatch: ", so every usage error
    // starts with the program name.
    EXPECT_EQ(r.err.compare(0, 9, "mrpatch: "), 0) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    // Under --json the usage error is a document too.
    if (std::string(args).find("--json") == std::string::npos) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find("\"error\": {\"kind\": \"usage\""), std::string::npos) << r.out;
    }
  }
}

TEST_F(CliTest, HelpForEveryCommandAndVersion) {
  // Every command's own help goes to standard output, exits 0 and starts with its usage line;
  // find(...) == 0 demands the start, not mere presence.
  for (const char* command : {"apply", "inspect", "verify", "digest", "build", "embed"}) {
    SCOPED_TRACE(command);
    const CToolRun r = Run(std::string(command) + " --help");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find(std::string("usage: mrpatch ") + command), 0u) << r.out;
  }
  const CToolRun general = Run("--help");
  EXPECT_EQ(general.code, 0);
  EXPECT_NE(general.out.find("embed"), std::string::npos);
  for (const char* command : {"apply", "inspect", "verify", "digest", "build", "embed"}) {
    SCOPED_TRACE(command);
    const CToolRun help = Run(std::string("help ") + command);
    EXPECT_EQ(help.code, 0);
    // help X, X --help and X -h must print the same text, compared byte for byte.
    EXPECT_EQ(help.out, Run(std::string(command) + " --help").out);
    EXPECT_EQ(help.out, Run(std::string(command) + " -h").out);
  }
  EXPECT_EQ(Run("help").out, general.out);
  // The libraries that decide whether two builds write the same bytes are named too.
  const unsigned xxh = ContentHashLibraryVersion();
  // The xxHash number is decoded as major * 10000 + minor * 100 + patch, so 801 would print as
  // 0.8.1.
  const std::string libraries = std::string("zlib ") + zlibVersion() + "\nxxHash " +
                                std::to_string(xxh / 10000) + "." +
                                std::to_string(xxh / 100 % 100) + "." + std::to_string(xxh % 100) +
                                "\n";
  for (const char* flag : {"--version", "-V"}) {
    const CToolRun version = Run(flag);
    EXPECT_EQ(version.code, 0);
    // The version output is exactly three newline-terminated lines: the tool with MRPATCH_VERSION,
    // then zlib, then xxHash.
    EXPECT_EQ(version.out, std::string("mrpatch ") + MRPATCH_VERSION + "\n" + libraries);
  }
}

TEST_F(CliTest, InspectListsEveryEntryAsTextAndJson) {
  // A hand-built archive entry with fixed digests and two blocks of each kind, so every figure
  // inspect prints can be computed here.
  TestEntry archive;
  archive.name = "data\\char1.pkg";
  archive.oldDigest = "0123456789abcdef0123456789abcdef";
  archive.newDigest = "fedcba9876543210fedcba9876543210";
  // Data 41 is the package blocks' bytes, 32 + 9. The installed size 4237 is 32 + 4096 + 9 + 100:
  // the package blocks' lengths plus each local block's second argument.
  archive.blocks = {TestBlock::Package(std::string(32, 'H')), TestBlock::Local(32, 4096),
                    TestBlock::Package("new bytes"), TestBlock::Local(9000, 100)};
  // The whole-file entry's data is the three bytes "zip", which is not a zip archive, so its
  // installed size cannot be computed.
  WritePackage("p.pkgdata", BuildTestPackage({archive, WholeFileEntry("readme.txt", "zip")}).bytes);

  const CToolRun text = Run("inspect p.pkgdata");
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("2 entries"), std::string::npos) << text.out;
  // A packer that writes no checksums: said in total and per entry.
  EXPECT_NE(text.out.find(", no content checksums\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("    checksums none\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("0  data\\char1.pkg\n    kind archive, data 41 bytes, blocks 2 package + "
                          "2 local, installed size 4237"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("old digest 0123456789abcdef0123456789abcdef  new digest "
                          "fedcba9876543210fedcba9876543210"),
            std::string::npos);
  // The whole-file entry's data is no zip archive: its installed size cannot be known.
  EXPECT_NE(text.out.find("1  readme.txt\n    kind whole-file, data 3 bytes, blocks 1 package + 0 "
                          "local, installed size unknown (its zip archive cannot be read"),
            std::string::npos)
      << text.out;

  const CToolRun json = Run("inspect --json p.pkgdata");
  EXPECT_EQ(json.code, 0) << json.err;
  // The document must begin with format and package in this order, since the expected prefix is
  // matched at position 0.
  EXPECT_EQ(json.out.find("{\"format\": 1, \"package\": \"p.pkgdata\", \"size\": "), 0u) << json.out;
  EXPECT_NE(json.out.find("\"valid\": true, \"entryCount\": 2, \"entriesWithChecksums\": 0"),
            std::string::npos);
  // The name's backslash appears doubled, as JSON escapes it. blockCount 4 is the two package
  // blocks plus the two local ones, and here newFileSize equals installedSize.
  EXPECT_NE(json.out.find("{\"index\": 0, \"name\": \"data\\\\char1.pkg\", \"kind\": \"archive\", "
                          "\"dataSize\": 41, \"blockCount\": 4, \"packageBlocks\": 2, "
                          "\"localBlocks\": 2, \"newFileSize\": 4237, \"installedSize\": 4237, "
                          "\"oldDigest\": \"0123456789abcdef0123456789abcdef\", "
                          "\"newDigest\": \"fedcba9876543210fedcba9876543210\", "
                          "\"checksums\": null}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"kind\": \"whole-file\""), std::string::npos);
  EXPECT_NE(json.out.find("\"installedSize\": null"), std::string::npos);
  // The document ends by closing the entry array and the object, then a newline.
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "]}\n");
}

TEST_F(CliTest, InspectRefusesAnInvalidPackageWithItsRule) {
  TestEntry archive;
  archive.name = "a.pkg";
  archive.blocks = {TestBlock::Package("header"), TestBlock::Local(0, 10)};
  // A one-entry package that the cases below damage one rule at a time.
  const CTestPackage valid = BuildTestPackage({archive});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* rule;
  };
  std::vector<Case> cases;
  // The damaged copies are: one byte removed; one zero byte appended; the u32 entry count at
  // offset 0 raised to 2; the first byte of entry 0's block table set to 0, which the rule reads
  // as a local block. {1, 0} is two bytes, shorter than the 4-byte count field.
  cases.push_back({"truncated", {valid.bytes.begin(), valid.bytes.end() - 1}, "past the end"});
  std::vector<uint8_t> trailing = valid.bytes;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing, "1 bytes follow the last"});
  std::vector<uint8_t> count = valid.bytes;
  PutU32(count, 0, 2);
  cases.push_back({"entry count too high", count, "entryCount is 2"});
  std::vector<uint8_t> local = valid.bytes;
  local[valid.tableOffsets[0]] = 0;
  cases.push_back({"local block 0", local, "block 0 is not a package block"});
  cases.push_back({"shorter than the count", {1, 0}, "shorter than its 4-byte entry count"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePackage("bad.pkgdata", c.bytes);
    // The library's verdict is computed in-process so the CLI text can be compared exactly with
    // check.Describe(), not with a copy of its wording.
    const CPackageCheck check = ValidatePackage(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(check.ok);
    const CToolRun text = Run("inspect bad.pkgdata");
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.out, "");
    // In text mode nothing goes to standard output, and standard error gets one line: program
    // name, file name and the validator's description.
    EXPECT_EQ(text.err, "mrpatch: bad.pkgdata: " + check.Describe() + "\n");
    EXPECT_NE(text.err.find(c.rule), std::string::npos) << text.err;
    const CToolRun json = Run("inspect --json bad.pkgdata");
    EXPECT_EQ(json.code, 1);
    EXPECT_NE(json.out.find("\"valid\": false"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(c.rule), std::string::npos) << json.out;
    // Under --json the failure goes to standard output as a document, while standard error still
    // gets exactly one line.
    EXPECT_EQ(Lines(json.err), 1u);
  }
  // The system's reason follows.
  const CToolRun missing = Run("inspect absent.pkgdata");
  EXPECT_EQ(missing.code, 1);
  // The system's error text follows the tool's phrase.
  EXPECT_EQ(missing.err, "mrpatch: absent.pkgdata: cannot open the package: No such file or directory\n");
  // Writing folder/x creates folder as a directory for the "Is a directory" case.
  dir.Write("folder/x", "");
  const CToolRun folder = Run("inspect folder");
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "mrpatch: folder: cannot open the package: Is a directory\n");
}

TEST_F(CliTest, InspectVerifiesTheChecksumsOfABuiltPackage) {
  BuildSample();
  const CToolRun text = Run("inspect patch.pkgdata");
  EXPECT_EQ(text.code, 0) << text.err;
  // The built package carries checksums on all 8 of its entries, unlike the hand-built test
  // packages.
  EXPECT_NE(text.out.find(", content checksums on all 8 entries\n"), std::string::npos)
      << text.out;
  const std::string& exe = client.newFiles.at("client.exe");
  EXPECT_NE(text.out.find("client.exe\n"), std::string::npos);
  // The per-entry line carries the new file's byte size and the hex content hash of client.exe's
  // new bytes.
  EXPECT_NE(text.out.find("    checksums new file " + std::to_string(exe.size()) +
                          " bytes, content " + HashBytes(exe.data(), exe.size()).Hex() + "\n"),
            std::string::npos)
      << text.out;
  const CToolRun json = Run("inspect --json patch.pkgdata");
  EXPECT_NE(json.out.find("\"entriesWithChecksums\": 8"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"checksums\": {\"newFileSize\": " + std::to_string(exe.size()) +
                          ", \"contentHash\": \"" + HashBytes(exe.data(), exe.size()).Hex() +
                          "\"}"),
            std::string::npos)
      << json.out;

  // One byte of the last entry's data flipped: the structure is intact, the bytes are not.
  std::string bytes = dir.Read("patch.pkgdata");
  // Byte size - 10 lies in the data of the last entry, index 7 of 8. Flipping its low bit leaves
  // the structure valid, so only the checksums can catch it.
  bytes[bytes.size() - 10] ^= 0x01;
  dir.Write("damaged.pkgdata", bytes);
  const CToolRun damaged = Run("inspect damaged.pkgdata");
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_NE(damaged.err.find("invalid package: entry 7 "), std::string::npos) << damaged.err;
  EXPECT_NE(damaged.err.find("its block table or data is damaged"), std::string::npos)
      << damaged.err;
  const CToolRun damagedJson = Run("inspect --json damaged.pkgdata");
  EXPECT_EQ(damagedJson.code, 1);
  EXPECT_NE(damagedJson.out.find("\"valid\": false, \"error\": {\"entry\": 7"),
            std::string::npos)
      << damagedJson.out;
}

TEST_F(CliTest, VerifyTellsTheStateOfEveryEntryAndWritesNothing) {
  BuildSample();
  const std::string bytes = dir.Read("patch.pkgdata");
  const CPackageCheck check =
      ValidatePackage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The package is validated in-process to reach its index and block tables.
  ASSERT_TRUE(check.ok) << check.Describe();
  // A byte of data/map2.pkg that its new version copies from the old one.
  uint64_t copied = 0;
  for (const CPackageEntryInfo& e : check.index.entries) {
    if (e.name != "data\\map2.pkg") continue;
    // An entry's block table sits just before its data, 12 bytes per block, so block b starts at
    // dataOffset - 12 * (blockCount - b). A first byte of 0 marks a local block, one that copies
    // from the old file; the u32 at +4 is read as its offset and the u32 at +8 as its length.
    for (uint32_t b = 0; b < e.blockCount && copied == 0; ++b) {
      const uint8_t* h =
          reinterpret_cast<const uint8_t*>(bytes.data()) + e.dataOffset - 12 * (e.blockCount - b);
      // Only a block longer than 2 bytes is taken, and copied is its offset plus 1. The byte thus
      // lies inside the copied range, and copied is nonzero even for offset 0, since 0 means none
      // found.
      if (h[0] == 0 && DecodeFixed32(h + 8) > 2) copied = DecodeFixed32(h + 4) + 1;
    }
  }
  ASSERT_GT(copied, 0u);
  // Takes the string by value and flips bit 0x40 of one byte, returning the changed copy.
  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x40);
    return s;
  };

  struct Case {
    const char* what;
    std::map<std::string, std::string> changes;  // path -> content ("" removes it)
    std::map<std::string, std::string> states;   // entry name -> state
  };
  const std::map<std::string, std::string>& o = client.oldFiles;
  const std::map<std::string, std::string>& n = client.newFiles;
  // In "one of each", char1.pkg gets its new version and tiny.pkg gets old char1's bytes, another
  // version. extra.pkg is absent from the old client, so it is missing, and untouched files stay
  // old. In "damaged copies", a flipped byte in new char1.pkg and in a copied byte of old map2.pkg
  // must both read damaged. Entry names use backslashes; install paths use slashes.
  const Case cases[] = {
      {"one of each",
       {{"char1.pkg", n.at("char1.pkg")}, {"tiny.pkg", o.at("char1.pkg")}},
       {{"char1.pkg", "new"},
        {"data\\map2.pkg", "old"},
        {"tiny.pkg", "other version"},
        {"extra.pkg", "missing"},
        {"client.exe", "old"}}},
      {"damaged copies",
       {{"char1.pkg", flipped(n.at("char1.pkg"), 40)},
        {"data/map2.pkg", flipped(o.at("data/map2.pkg"), copied)}},
       {{"char1.pkg", "damaged"}, {"data\\map2.pkg", "damaged"}}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, install0 and install1, so one case's files cannot leak into
    // the next.
    const std::string folder = "install" + std::to_string(k++);
    std::map<std::string, std::string> files = client.oldFiles;
    for (const auto& change : c.changes) files[change.first] = change.second;
    WriteClient(dir, folder, files);
    const CToolRun text = Run("verify --package patch.pkgdata --install-dir " + folder);
    // verify exits 1 whenever any entry is not new, and 0 only when all are.
    EXPECT_EQ(text.code, 1) << text.out << text.err;
    for (const auto& state : c.states) {
      std::string line = state.second;
      // The state column is padded to 15 characters, so "other version" (13) gets two spaces
      // before the name. Prepending a newline to the output lets the first line match like the
      // rest.
      line.resize(15, ' ');
      EXPECT_NE(("\n" + text.out).find("\n" + line + state.first), std::string::npos)
          << state.first << "\n" << text.out;
    }
    EXPECT_NE(text.out.find(" of 8 entries are new\n"), std::string::npos) << text.out;
    const CToolRun json = Run("verify --json --package patch.pkgdata --install-dir " + folder);
    EXPECT_EQ(json.code, 1);
    EXPECT_NE(json.out.find("\"allNew\": false"), std::string::npos) << json.out;
    for (const auto& state : c.states) {
      // JsonString quotes and escapes the name, so the backslash of data\map2.pkg appears in its
      // JSON form.
      EXPECT_NE(json.out.find("\"name\": " + JsonString(state.first) + ", \"state\": \"" +
                              state.second + "\""),
                std::string::npos)
          << json.out;
    }
    // It writes nothing.
    EXPECT_TRUE(ReadClient(dir, folder) == files);
  }

  // A folder holding exactly the new client: all 8 entries new, exit 0.
  WriteClient(dir, "patched", client.newFiles);
  const CToolRun patched = Run("verify --package patch.pkgdata --install-dir patched");
  EXPECT_EQ(patched.code, 0) << patched.out;
  EXPECT_NE(patched.out.find("8 of 8 entries are new\n"), std::string::npos) << patched.out;

  // A damaged package is refused before any file is looked at.
  dir.Write("damaged.pkgdata", flipped(bytes, bytes.size() / 2));
  // The package is flipped at its middle; verify must refuse it and print nothing on standard
  // output.
  const CToolRun damaged = Run("verify --package damaged.pkgdata --install-dir patched");
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_NE(damaged.err.find("is damaged"), std::string::npos) << damaged.err;
  // Without --install-dir, verify is a usage error and exits 2.
  EXPECT_EQ(Run("verify --package patch.pkgdata").code, 2);
}

TEST_F(CliTest, DigestPrintsTheIndexDigestOfEachArchive) {
  // The two archives differ in MakeArchive's second argument, and the second has no members.
  const std::string a = MakeArchive({"first member", "second"}, 1);
  const std::string b = MakeArchive({}, 2);
  dir.Write("a.pkg", a);
  dir.Write("sub/b.pkg", b);
  // The index starts at the u32 at byte 20 and runs to the end.
  auto indexDigest = [](const std::string& archive) {
    // Reads the index offset from bytes 20 and 21 as a little-endian 16-bit value. It agrees with
    // DigestOfArchive only while the offset is below 65536.
    const uint32_t at = static_cast<uint8_t>(archive[20]) | static_cast<uint8_t>(archive[21]) << 8;
    return DigestBytes(archive.data() + at, archive.size() - at);
  };
  // The run goes on past a missing file and a directory. The two archives' digests go to stdout in
  // argument order and each failure gets one stderr line; exit is 1 because at least one failed.
  const CToolRun r = Run("digest a.pkg missing.pkg sub/b.pkg sub");
  EXPECT_EQ(r.code, 1);
  // Each line is the 32 hex digits, two spaces, then the path as given.
  EXPECT_EQ(r.out, indexDigest(a) + "  a.pkg\n" + indexDigest(b) + "  sub/b.pkg\n");
  EXPECT_EQ(r.err,
            "mrpatch: missing.pkg: cannot open the file: No such file or directory\n"
            "mrpatch: sub: cannot open the file: Is a directory\n");

  const CToolRun ok = Run("digest a.pkg");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, indexDigest(a) + "  a.pkg\n");
}

TEST_F(CliTest, BuildThenApplyPatchesTheOldClient) {
  BuildSample();
  const std::vector<uint8_t> package = [&] {
    const std::string s = dir.Read("patch.pkgdata");
    return std::vector<uint8_t>(s.begin(), s.end());
  }();
  // The built file is copied into a byte vector so it can be validated in-process.
  EXPECT_TRUE(ValidatePackage(package.data(), package.size()).ok);

  WriteClient(dir, "install", client.oldFiles);
  const CToolRun r = Run("apply --package patch.pkgdata --install-dir install");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The report on standard output, ending with the result line; nothing on standard error
  // (no terminal: no progress bar).
  EXPECT_EQ(r.out.find("To Compare File Start ..\n"), 0u) << r.out;
  // 72 is the length of the last two lines: 21 for " Patch is completed.\n" and 51 for the totals
  // line. The output must end exactly with them.
  EXPECT_EQ(r.out.substr(r.out.size() - 72),
            " Patch is completed.\n8 patched, 0 already patched, 0 left out, 0 failed\n")
      << r.out;
  EXPECT_EQ(r.err, "");
  ExpectNewClient("install");
  // No .temp_ file for char1.pkg is left after a successful run.
  EXPECT_FALSE(dir.Exists("install/.temp_char1.pkg"));
}

TEST_F(CliTest, ApplyPatchesArchivesInPlaceOrRebuildsThemAsAsked) {
  BuildSample();
  struct Case {
    const char* flags;
    bool inPlace;
  } cases[] = {{"--in-place", true}, {"--rebuild", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    WriteClient(dir, "install", client.oldFiles);
    const CToolRun r =
        Run(std::string("apply --package patch.pkgdata --install-dir install ") + c.flags);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ExpectNewClient("install");
    EXPECT_EQ(r.out.find("char1.pkg patched in place: ") != std::string::npos, c.inPlace)
        << r.out;
    EXPECT_FALSE(dir.Exists("install/.undo_char1.pkg"));
  }
}

// An archive an interrupted in-place patch left half written is given its old bytes back
// before the run compares anything, and then patched as usual; one that was replaced after
// the interruption is left alone and the run stops. Verify and a dry run say beforehand
// what the real run does, and the dry run's result is the real run's.
TEST_F(CliTest, ApplyFirstSettlesAnArchiveAnInterruptedPatchLeft) {
  BuildSample();
  const std::string old = client.oldFiles["char1.pkg"];
  const std::string now = client.newFiles["char1.pkg"];
  // Torn through its index: by what it is now, another version.
  const size_t tornAt = old.size() - 100;
  std::string torn = old;
  torn.replace(tornAt, 100, std::string(100, '#'));
  // The replaced case writes char2.pkg's old bytes over char1.pkg: content matching neither char1
  // version nor the torn state.
  const std::string replaced = client.oldFiles["char2.pkg"];  // another version
  struct Case {
    const char* what;
    std::string archive;
    const char* verifySays;
    int code;
    const char* applySays;
  };
  const Case cases[] = {
      {"torn", torn,
       "interrupted    char1.pkg: an in-place patch was interrupted (.undo_char1.pkg is left); "
       "the next run first gives it back its old content from .undo_char1.pkg\n",
       0, "char1.pkg: an in-place patch was interrupted; the archive was given back its old "
          "content."},
      {"replaced", replaced,
       "the next run leaves it as it is, keeps .undo_char1.pkg aside as .undo_char1.pkg.kept "
       "and stops: repair the game\n",
       1, "char1.pkg: an in-place patch was interrupted; the archive changed after the "
          "interruption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = std::string("install-") + c.what;
    WriteClient(dir, folder, client.oldFiles);
    // The journal records sizes, content hashes and index digests of both versions. saved lists
    // the ranges whose old bytes it keeps, here the 100 bytes at tornAt.
    CJournalInfo info;
    info.oldSize = old.size();
    info.newSize = now.size();
    info.oldContent = HashBytes(old.data(), old.size());
    info.newContent = HashBytes(now.data(), now.size());
    info.oldDigest = DigestOfArchive(old);
    info.newDigest = DigestOfArchive(now);
    info.saved = {{tornAt, 100}};
    {
      std::unique_ptr<CReadableFile> file;
      // The journal is written while char1.pkg still holds its old bytes, so the saved range
      // carries old content. Only after the block closes the file is the archive overwritten with
      // the case's bytes.
      ASSERT_TRUE(DefaultFileSystem()->OpenRead(dir.Path(folder + "/char1.pkg"), &file).ok());
      // The journal reaches .undo_char1.pkg by way of the temporary name .temp_.undo_char1.pkg.
      ASSERT_TRUE(WriteUndoJournal(*DefaultFileSystem(), dir.Path(folder + "/.undo_char1.pkg"),
                                   dir.Path(folder + "/.temp_.undo_char1.pkg"), *file, info)
                      .ok());
    }
    dir.Write(folder + "/char1.pkg", c.archive);

    const CToolRun verify = Run("verify --package patch.pkgdata --install-dir " + folder);
    EXPECT_EQ(verify.code, 1);
    // verify only reports: exit 1, plus the sentence saying what the next apply will do.
    EXPECT_NE(verify.out.find(c.verifySays), std::string::npos) << verify.out;

    const CToolRun dry = Run("apply --dry-run --package patch.pkgdata --install-dir " + folder);
    // The dry run must give the real run's exit code, yet leave both the archive and the journal
    // untouched.
    EXPECT_EQ(dry.code, c.code) << dry.out << dry.err;
    EXPECT_TRUE(dir.Read(folder + "/char1.pkg") == c.archive);
    EXPECT_TRUE(dir.Exists(folder + "/.undo_char1.pkg"));

    const CToolRun r = Run("apply --package patch.pkgdata --install-dir " + folder);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.applySays), std::string::npos) << r.out;
    // Settling comes before the comparison report, so the interruption message must appear first
    // in the output.
    EXPECT_LT(r.out.find("interrupted"), r.out.find("To Compare File Start .."));
    // The journal is gone in both cases: used and removed when torn, renamed to .kept when
    // replaced.
    EXPECT_FALSE(dir.Exists(folder + "/.undo_char1.pkg"));
    if (c.code == 0) {
      ExpectNewClient(folder);
    } else {
      EXPECT_TRUE(dir.Read(folder + "/char1.pkg") == c.archive);
      EXPECT_TRUE(dir.Exists(folder + "/.undo_char1.pkg.kept"));
      EXPECT_NE(r.err.find("Interrupted patches could not be settled"), std::string::npos)
          << r.err;
    }
  }
}

// The summary's figure is the package data of the entries the run patched: an archive
// whose in-place patch failed before it wrote anything contributes none.
TEST_F(CliTest, TheSummaryCountsOnlyThePackageDataOfPatchedEntries) {
  BuildSample();
  WriteClient(dir, "install", client.oldFiles);
  // A folder where char1.pkg's journal is written first: its patch fails, nothing changed.
  ASSERT_EQ(::mkdir(dir.Path("install/.temp_.undo_char1.pkg").c_str(), 0755), 0);
  const CToolRun r = Run("apply --in-place -v --package patch.pkgdata --install-dir install");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("char1.pkg is not patched: cannot write the undo journal"),
            std::string::npos)
      << r.out;
  // char1.pkg keeps its old bytes, showing the failure came before any write to it.
  EXPECT_TRUE(dir.Read("install/char1.pkg") == client.oldFiles["char1.pkg"]);
  const std::string bytes = dir.Read("patch.pkgdata");
  const CPackageCheck check =
      ValidatePackage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(check.ok);
  // The expected figure sums dataSize over every entry but char1.pkg, formatted by FormatBytes as
  // it must appear in the summary line.
  uint64_t patched = 0;
  for (const CPackageEntryInfo& e : check.index.entries) {
    if (e.name != "char1.pkg") patched += e.dataSize;
  }
  EXPECT_NE(r.out.find("\n" + FormatBytes(patched) + " of package data written, in "),
            std::string::npos)
      << r.out;
}

TEST_F(CliTest, ApplyAnswersTheMismatchQuestionFromItsFlags) {
  BuildSample();
  // The installed char1.pkg is not the version the patch was made against.
  std::map<std::string, std::string> installed = client.oldFiles;
  // A one-member archive that is neither version of char1.pkg, so its index digest differs from
  // the one the package expects.
  installed["char1.pkg"] = MakeArchive({"some other version"}, 1);
  struct Case {
    const char* flags;
    int code;
    bool patchedOthers;
  } cases[] = {{"", 1, false}, {"--no", 1, false}, {"--yes", 3, true}, {"-y", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    WriteClient(dir, "install", installed);
    const CToolRun r =
        Run(std::string("apply --package patch.pkgdata --install-dir install ") + c.flags);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // char1.pkg is never changed, whatever the answer.
    EXPECT_EQ(dir.Read("install/char1.pkg"), installed["char1.pkg"]);
    // client.exe is new only when the run went on past the mismatch.
    EXPECT_EQ(dir.Read("install/client.exe") == client.newFiles["client.exe"], c.patchedOthers);
    // Which file, the digest found, the digest expected, and what happens next.
    const std::string expected = DigestOfArchive(client.oldFiles["char1.pkg"]);
    const std::string found = DigestOfArchive(installed["char1.pkg"]);
    // The report must open standard error. It has a "warning: " prefix only when the run
    // continues, then the file, the digest found and the one expected.
    const std::string report = "mrpatch: " + std::string(c.code == 1 ? "" : "warning: ") +
                               "char1.pkg: installed index digest " + found +
                               ", the package expects " + expected;
    EXPECT_EQ(r.err.find(report), 0u) << r.err;
    if (c.code == 1) {
      EXPECT_NE(r.err.find("; the patch stops; nothing was written"), std::string::npos) << r.err;
      // 69 is 18 for " Patch is failed.\n" plus 51 for the totals line. All 8 entries count as
      // failed when the run stops.
      EXPECT_EQ(r.out.substr(r.out.size() - 69),
                " Patch is failed.\n0 patched, 0 already patched, 0 left out, 8 failed\n")
          << r.out;
    } else {
      EXPECT_NE(r.err.find("; left out (--yes)\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("1 archive was left out"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.substr(r.out.size() - 72),
                " Patch is completed.\n7 patched, 0 already patched, 1 left out, 0 failed\n")
          << r.out;
    }
  }
}

TEST_F(CliTest, ApplyNamesWhatIsWrongBeforeItStarts) {
  // Four bytes read as an entry count of 1 with no entries after it.
  dir.Write("bad.pkgdata", std::string("\x01\0\0\0", 4));
  // Writing install/x makes install an existing folder.
  dir.Write("install/x", "");
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"apply --package absent.pkgdata --install-dir install",
       "mrpatch: absent.pkgdata: cannot open the package: No such file or directory\n"},
      {"apply --package install --install-dir install",
       "mrpatch: install: cannot open the package: Is a directory\n"},
      {"apply --package bad.pkgdata --install-dir install",
       "mrpatch: bad.pkgdata: invalid package: entryCount is 1 but the package holds 0 entries\n"},
      {"apply --package bad.pkgdata --install-dir nowhere",
       "mrpatch: nowhere: no such install folder\n"},
      {"apply --install-dir install",
       "mrpatch: this program carries no package; name one with --package FILE\n"},
  };
  // With an invalid package and a missing folder together, the folder is what gets reported.
  // Without --package, the tool looks for a package in itself, and the plain build carries none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CToolRun r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(CliTest, EmbeddedPatcherAppliesWithoutAPackageArgument) {
  BuildSample();
  const CToolRun embed = Run("embed --package patch.pkgdata -o patcher");
  ASSERT_EQ(embed.code, 0) << embed.err;
  const std::string program = dir.Read("patcher");
  std::ifstream self(MRPATCH_CLI_PATH, std::ios::binary);
  const std::string tool((std::istreambuf_iterator<char>(self)), {});
  const std::string package = dir.Read("patch.pkgdata");
  // A patcher is the tool's bytes, then the package's, then a 16-byte trailer.
  ASSERT_EQ(program.size(), tool.size() + package.size() + 16);
  EXPECT_TRUE(program.compare(0, tool.size(), tool) == 0);
  EXPECT_TRUE(program.compare(tool.size(), package.size(), package) == 0);

  WriteClient(dir, "install", client.oldFiles);
  // Run as the patcher itself, apply needs no --package.
  const CToolRun r = Run("apply --install-dir install", dir.Path("patcher"));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ExpectNewClient("install");

  // A patcher made from a patcher carries only the new package.
  TestEntry entry = WholeFileEntry("readme.txt", "zip bytes");
  WritePackage("small.pkgdata", BuildTestPackage({entry}).bytes);
  // --program takes the patcher as the program. The result has the plain tool's size plus the new
  // package and one trailer, so the old package is dropped, not stacked.
  const CToolRun again = Run("embed --package small.pkgdata -o patcher2 --program patcher");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(dir.Read("patcher2").size(), tool.size() + dir.Read("small.pkgdata").size() + 16);
  // patcher2 still runs as the full tool: inspect --help exits 0.
  const CToolRun inspect = Run("inspect --help", dir.Path("patcher2"));
  EXPECT_EQ(inspect.code, 0);
}

TEST_F(CliTest, PatcherTakesApplyOptionsAndListsWhatItCarries) {
  BuildSample();
  ASSERT_EQ(Run("embed --package patch.pkgdata -o patcher").code, 0);
  WriteClient(dir, "install", client.oldFiles);
  // With no command, the patcher treats the options as apply's.
  const CToolRun r = Run("--install-dir install --no-progress", dir.Path("patcher"));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ExpectNewClient("install");

  // --info and inspect list the same entries as inspect on the package itself.
  const CToolRun listing = Run("inspect patch.pkgdata");
  // Listings are compared from the first newline on, because the first line names the source,
  // which differs between the package file and the patcher.
  const std::string entries = listing.out.substr(listing.out.find('\n'));
  const CToolRun info = Run("--info", dir.Path("patcher"));
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("a program carrying a package of " +
                          std::to_string(dir.Read("patch.pkgdata").size()) + " bytes"),
            std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.substr(info.out.find('\n')), entries);
  const CToolRun inspect = Run("inspect patcher");
  EXPECT_EQ(inspect.code, 0) << inspect.err;
  EXPECT_EQ(inspect.out.substr(inspect.out.find('\n')), entries);

  // The plain tool, quoted as one shell word, carries no package, so inspect refuses it with exit
  // 1.
  const CToolRun plain = Run("inspect '" + std::string(MRPATCH_CLI_PATH) + "'");
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find(": a program that carries no package\n"), std::string::npos);
}

TEST_F(CliTest, ADamagedPatcherSaysSo) {
  BuildSample();
  ASSERT_EQ(Run("embed --package patch.pkgdata -o patcher").code, 0);
  const std::string patcher = dir.Read("patcher");
  const size_t package = dir.Read("patch.pkgdata").size();
  // program is the length of the tool part: the patcher minus the package and the 16-byte trailer.
  const size_t program = patcher.size() - package - 16;
  // The cuts fall at half the package, 3 bytes short of the end, and half the program. The last
  // case keeps the length but fills the package with 0x7f, so the trailer is found and validation
  // of the package fails.
  struct Case {
    const char* what;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"cut inside the package", patcher.substr(0, program + package / 2),
       "bytes follow the program without the end marker of a package: the file is truncated"},
      {"cut inside the trailer", patcher.substr(0, patcher.size() - 3),
       "without the end marker of a package"},
      {"cut inside the program", patcher.substr(0, program / 2), "the file is truncated"},
      {"package bytes damaged",
       patcher.substr(0, program) + std::string(package, '\x7f') + patcher.substr(program + package),
       "the package it carries is damaged: invalid package"},
  };
  WriteClient(dir, "install", client.oldFiles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("broken", c.bytes);
    // The broken copy is made executable so it can be run as a patcher.
    ASSERT_EQ(std::system(("chmod +x '" + dir.Path("broken") + "'").c_str()), 0);
    const CToolRun inspect = Run("inspect broken");
    EXPECT_EQ(inspect.code, 1);
    EXPECT_EQ(inspect.out, "");
    EXPECT_NE(inspect.err.find("mrpatch: broken: the package it carries is damaged: "),
              std::string::npos)
        << inspect.err;
    EXPECT_NE(inspect.err.find(c.problem), std::string::npos) << inspect.err;
    // A program cut in half does not run, so only inspect is checked for it.
    if (std::string(c.what) == "cut inside the program") continue;  // does not run at all
    const CToolRun apply = Run("--install-dir install", dir.Path("broken"));
    EXPECT_EQ(apply.code, 1);
    EXPECT_NE(apply.err.find("the package it carries is damaged"), std::string::npos)
        << apply.err;
    EXPECT_NE(apply.err.find(c.problem), std::string::npos) << apply.err;
  }
  // None of the broken patchers changed the install folder.
  EXPECT_TRUE(ReadClient(dir, "install") == client.oldFiles);

  // A Windows program cut short is damaged too, not a program without a package.
  dir.Write("cut.exe", std::string("MZ") + std::string(100, '\0'));
  const CToolRun pe = Run("inspect cut.exe");
  EXPECT_EQ(pe.code, 1);
  EXPECT_NE(pe.err.find("mrpatch: cut.exe: the package it carries is damaged: its resources "
                        "cannot be read"),
            std::string::npos)
      << pe.err;
}

TEST_F(CliTest, EmbedRefusesAnInvalidPackage) {
  dir.Write("bad.pkgdata", "xy");
  const CToolRun r = Run("embed --package bad.pkgdata -o patcher");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bad.pkgdata: invalid package"), std::string::npos) << r.err;
  // Neither the output nor a .partial file under its name is left behind.
  EXPECT_FALSE(dir.Exists("patcher"));
  EXPECT_FALSE(dir.Exists("patcher.partial"));
}

// Every command line below runs against the built tool; its exit code must be the one
// given and its standard output and standard error must match the patterns (whole text,
// ECMAScript regular expressions; "" means empty). A `schema` names the definition in
// docs/mrpatch.schema.json that the standard output must satisfy.
TEST_F(CliTest, CommandLinesBehaveAsDocumented) {
  BuildSample();
  // The installed client each row starts from.
  enum EInstall { kNone, kOld, kWrongChar1 };
  struct Row {
    EInstall install;
    const char* args;
    int code;
    std::string out;
    std::string err;
    const char* schema;
  };
  // D matches any 32 lower-case hex digits, so rows pin the form of a digest, not its value.
  const std::string D = "[0-9a-f]{32}";  // a digest
  // In ECMAScript, [^] matches any character including a newline, unlike '.', so [^]* spans lines.
  // (.*\n)* takes the per-file lines between the header and the result.
  const std::string compared = "To Compare File Start \\.\\.\n(.*\n)*";
  const std::string completed = compared + " Patch is completed\\.\n" +
                                "8 patched, 0 already patched, 0 left out, 0 failed\n";
  const std::string completedLeftOut = compared + " Patch is completed\\.\n" +
                                       "7 patched, 0 already patched, 1 left out, 0 failed\n";
  const std::string failed = compared + " Patch is failed\\.\n" +
                             "0 patched, 0 already patched, 0 left out, 8 failed\n";
  const std::string wrongChar1 = "char1\\.pkg: installed index digest " + D +
                                 ", the package expects " + D;
  // The document of a command that failed before its work started.
  auto failure = [](const std::string& command, int code, const std::string& kind) {
    return "\\{\"format\": 1, \"command\": " + command + ", \"exitCode\": " + std::to_string(code) +
           ", \"error\": \\{\"kind\": \"" + kind + "\", \"message\": \"[^\n]*\"\\}\\}\n";
  };
  // Rows run in order and share the test folder; only install is reset per row. Files one row
  // writes are seen by later rows: again.pkgdata exists by the third build row, which therefore
  // fails without --force.
  const std::vector<Row> rows = {
      // Conventions.
      {kNone, "--version", 0, "mrpatch [0-9]+\\.[0-9]+\\.[0-9]+\nzlib .+\nxxHash [0-9.]+\n", "",
       nullptr},
      {kNone, "-V", 0, "mrpatch [0-9]+\\.[0-9]+\\.[0-9]+\nzlib .+\nxxHash [0-9.]+\n", "", nullptr},
      {kNone, "help", 0, "usage: mrpatch <command> \\[options\\]\n[^]*", "", nullptr},
      {kNone, "help build", 0, "usage: mrpatch build [^]*", "", nullptr},
      {kNone, "help nope", 2, "", "mrpatch: help: unknown command 'nope'\nTry 'mrpatch --help'\\.\n",
       nullptr},
      {kNone, "inspect --bogus patch.pkgdata", 2, "",
       "mrpatch: inspect: unknown option '--bogus'\nTry 'mrpatch inspect --help'\\.\n", nullptr},
      {kNone, "apply --package=patch.pkgdata --install-dir=nowhere", 1, "",
       "mrpatch: nowhere: no such install folder\n", nullptr},
      {kNone, "inspect -- -odd.pkgdata", 0, "-odd\\.pkgdata: 8 entries, [0-9]+ bytes, [^]*", "",
       nullptr},
      // Output rules of apply: the report on standard output, errors on standard error.
      {kOld, "apply --package patch.pkgdata --install-dir install", 0, completed, "", nullptr},
      {kOld, "apply --package=patch.pkgdata --install-dir=install --no-progress", 0, completed, "",
       nullptr},
      {kOld, "--package patch.pkgdata --install-dir install", 0, completed, "", nullptr},
      {kOld, "apply -q --package patch.pkgdata --install-dir install", 0, "", "", nullptr},
      {kOld, "apply -v --package patch.pkgdata --install-dir install", 0,
       compared + "(patched {10}.*\n){8} Patch is completed\\.\n" +
           "8 patched, 0 already patched, 0 left out, 0 failed\n" +
           "[0-9.]+ [KMG]?i?B of package data written, in [0-9.]+ s\n",
       "", nullptr},
      {kWrongChar1, "apply --package patch.pkgdata --install-dir install", 1, failed,
       "mrpatch: " + wrongChar1 +
           "; the patch stops; nothing was written \\(no terminal to ask; --yes leaves such "
           "archives out\\)\n",
       nullptr},
      {kWrongChar1, "apply --no --package patch.pkgdata --install-dir install", 1, failed,
       "mrpatch: " + wrongChar1 + "; the patch stops; nothing was written \\(--no\\)\n", nullptr},
      {kWrongChar1, "apply -q --package patch.pkgdata --install-dir install", 1, "",
       "mrpatch: " + wrongChar1 + "; the patch stops; nothing was written [^\n]*\n", nullptr},
      {kWrongChar1, "apply --yes --package patch.pkgdata --install-dir install", 3,
       completedLeftOut,
       "mrpatch: warning: " + wrongChar1 +
           "; left out \\(--yes\\)\nmrpatch: warning: 1 archive was left out and not patched\n",
       nullptr},
      {kWrongChar1, "apply -qy --package patch.pkgdata --install-dir install", 3, "", "", nullptr},
      // A dry run: every check, an outcome per file, nothing written.
      {kOld, "apply --dry-run --package patch.pkgdata --install-dir install", 0,
       compared + "(would patch {6}.*\n){8}" +
           "Dry run: 8 would be patched, 0 already patched, 0 left out, 0 cannot be patched; "
           "nothing was written\\.\n",
       "", nullptr},
      {kWrongChar1, "apply --dry-run --yes --package patch.pkgdata --install-dir install", 3,
       compared + "would patch {6}.*\nleft out {9}" + wrongChar1 +
           "\n(would patch {6}.*\n){6}" +
           "Dry run: 7 would be patched, 0 already patched, 1 left out, 0 cannot be patched; "
           "nothing was written\\.\n",
       "mrpatch: warning: " + wrongChar1 +
           "; left out \\(--yes\\)\nmrpatch: warning: 1 archive was left out and not patched\n",
       nullptr},
      {kOld, "apply --json --package patch.pkgdata --install-dir install", 0,
       "\\{\"format\": 1, \"package\": \"patch\\.pkgdata\", \"installDir\": \"install/\", "
       "\"dryRun\": false, "
       "\"result\": \"completed\", \"exitCode\": 0, [^]*\"totals\": \\{\"patched\": 8, "
       "\"alreadyPatched\": 0, \"leftOut\": 0, \"failed\": 0\\}, \"trace\": \\[[^]*\\]\\}\n",
       "", "apply"},
      {kWrongChar1, "apply --json --dry-run -y --package patch.pkgdata --install-dir install", 3,
       "\\{[^]*\"dryRun\": true, \"result\": \"completed\", \"exitCode\": 3, [^]*"
       "\\{\"name\": \"char1\\.pkg\", \"kind\": \"archive\", \"outcome\": \"left out\", "
       "\"method\": null, \"reason\": \"installed index digest " + D +
           ", the package expects " + D + "\"\\}[^]*\n",
       "mrpatch: warning: .*\nmrpatch: warning: 1 archive was left out and not patched\n", "apply"},
      {kWrongChar1, "apply --json --package patch.pkgdata --install-dir install", 1,
       "\\{[^]*\"result\": \"failed\", \"exitCode\": 1, [^]*\"outcome\": \"failed\", "
       "\"method\": null, \"reason\": \"installed index digest [^]*the patch stopped, nothing "
       "was written\"[^]*\n",
       "mrpatch: " + wrongChar1 + "; the patch stops; nothing was written [^\n]*\n", "apply"},
      // Listings and documents.
      {kNone, "inspect patch.pkgdata", 0,
       "patch\\.pkgdata: 8 entries, [0-9]+ bytes, content checksums on all 8 entries\n"
       "names utf-8\n"
       "(([0-9]+  .*\n)(    .*\n){3}){8}", "", nullptr},
      {kNone, "inspect -q patch.pkgdata", 0, "", "", nullptr},
      {kNone, "inspect --json patch.pkgdata", 0,
       "\\{\"format\": 1, \"package\": \"patch\\.pkgdata\"[^]*\\]\\}\n", "",
       "inspect"},
      {kNone, "inspect --json bad.pkgdata", 1, "\\{[^]*\"valid\": false[^]*\n",
       "mrpatch: bad\\.pkgdata: invalid package: .*\n", "inspect"},
      {kNone, "build --old old --new new -o again.pkgdata --json", 0, "\\{[^]*\n", "", "build"},
      {kNone, "build --old old --new new --output=again.pkgdata -q --force", 0, "", "", nullptr},
      {kNone, "build --old old --new new -o again.pkgdata", 1, "",
       "mrpatch: build: again\\.pkgdata: exists; give --force to replace it\n", nullptr},
      {kNone, "build --old old --new new -o again.pkgdata --force", 0,
       "(  .*: (archive delta|new archive|whole file), .* carried\n){8}"
       "again\\.pkgdata: 8 entries \\(2 files unchanged\\), [0-9]+ bytes, built in [0-9.]+ s\n",
       "mrpatch: warning: retired\\.dat: only in the old folder; a package cannot remove it, it "
       "stays installed\n(mrpatch: warning: .*\n)*",
       nullptr},
      {kOld, "verify --package patch.pkgdata --install-dir install", 1,
       "(old|missing) +\\S.*\n(.*\n)*0 of 8 entries are new\n", "", nullptr},
      {kOld, "verify -q --package patch.pkgdata --install-dir install", 1, "", "", nullptr},
      {kOld, "verify --json --package=patch.pkgdata --install-dir=install", 1,
       "\\{\"format\": 1, \"package\": \"patch\\.pkgdata\"[^]*\\]\\}\n", "", "verify"},
      {kNone, "verify --package patch.pkgdata", 2, "",
       "mrpatch: verify: no install folder given \\(--install-dir\\)\n"
       "Try 'mrpatch verify --help'\\.\n",
       nullptr},
      {kNone, "help verify", 0, "usage: mrpatch verify [^]*", "", nullptr},
      {kNone, "digest -q old/char1.pkg", 0, "", "", nullptr},
      {kNone, "digest old/char1.pkg", 0, D + "  old/char1\\.pkg\n", "", nullptr},
      // -n is --dry-run; --no has no short form.
      {kOld, "apply -n --package patch.pkgdata --install-dir install", 0,
       compared + "(would patch {6}.*\n){8}Dry run: 8 would be patched, [^]*", "", nullptr},
      {kOld, "apply -n --json --package patch.pkgdata --install-dir install", 0,
       "\\{\"format\": 1, [^]*\"dryRun\": true, \"result\": \"completed\"[^]*\n", "", "apply"},
      // Slips of the keyboard get the closest name; nothing close, no guess.
      {kNone, "aply", 2, "",
       "mrpatch: unknown command 'aply'; did you mean 'apply'\\?\nTry 'mrpatch --help'\\.\n", nullptr},
      {kNone, "verfiy --package patch.pkgdata", 2, "",
       "mrpatch: unknown command 'verfiy'; did you mean 'verify'\\?\n.*\n", nullptr},
      {kNone, "help inpsect", 2, "",
       "mrpatch: help: unknown command 'inpsect'; did you mean 'inspect'\\?\n.*\n", nullptr},
      {kNone, "frobnicate", 2, "", "mrpatch: unknown command 'frobnicate'\nTry 'mrpatch --help'\\.\n",
       nullptr},
      {kNone, "apply --instal-dir install", 2, "",
       "mrpatch: apply: unknown option '--instal-dir'; did you mean '--install-dir'\\?\n"
       "Try 'mrpatch apply --help'\\.\n",
       nullptr},
      {kNone, "build --old old --new new -o x --blok-size 64", 2, "",
       "mrpatch: build: unknown option '--blok-size'; did you mean '--block-size'\\?\n.*\n", nullptr},
      {kNone, "inspect -json patch.pkgdata", 2, "",
       "mrpatch: inspect: unknown option '-j'; did you mean '--json'\\?\n.*\n", nullptr},
      {kNone, "inspect --frobnicate patch.pkgdata", 2, "",
       "mrpatch: inspect: unknown option '--frobnicate'\n.*\n", nullptr},
      // No command and no package carried: one error, whatever options came with it.
      {kNone, "", 2, "", "mrpatch: no command given\nusage: mrpatch <command> \\[options\\]\n[^]*",
       nullptr},
      {kNone, "--install-dir install", 2, "",
       "mrpatch: no command given\nusage: mrpatch <command> \\[options\\]\n[^]*", nullptr},
      {kNone, "--install-dir nowhere --yes", 2, "",
       "mrpatch: no command given\nusage: mrpatch <command> \\[options\\]\n[^]*", nullptr},
      // Under --json every outcome is one document: successes of every command, and
      // failures before the work starts, usage errors included.
      {kNone, "digest --json old/char1.pkg missing.pkg", 1,
       "\\{\"format\": 1, \"files\": \\[\n  \\{\"path\": \"old/char1\\.pkg\", \"digest\": \"" + D +
           "\", \"notes\": \\[\\]\\},\n  \\{\"path\": \"missing\\.pkg\", \"digest\": null, \"error\": "
           "\\{\"kind\": \"input\", \"message\": \"missing\\.pkg: cannot open the file: No such file or "
           "directory\"\\}\\}\n\\]\\}\n",
       "mrpatch: missing\\.pkg: cannot open the file: No such file or directory\n", "digest"},
      {kNone, "embed --json --package patch.pkgdata -o patcher.out", 0,
       "\\{\"format\": 1, \"patcher\": \"patcher\\.out\", \"kind\": \"linux\", "
       "\"package\": \"patch\\.pkgdata\", \"program\": \".*\"\\}\n",
       "", "embed"},
      {kNone, "--info --json", 1, failure("\"info\"", 1, "package"),
       "mrpatch: .*: a program that carries no package\n", "info"},
      {kOld, "apply --json --package absent.pkgdata --install-dir install", 1,
       failure("\"apply\"", 1, "package"), "mrpatch: absent\\.pkgdata: cannot open the package: .*\n",
       "apply"},
      {kNone, "apply --json --package patch.pkgdata --install-dir nowhere", 1,
       failure("\"apply\"", 1, "install-folder"), "mrpatch: nowhere: no such install folder\n", "apply"},
      {kNone, "apply --bogus --json", 2, failure("\"apply\"", 2, "usage"),
       "mrpatch: apply: unknown option '--bogus'\n.*\n", "apply"},
      {kNone, "inspect --json absent.pkgdata", 1, failure("\"inspect\"", 1, "package"),
       "mrpatch: absent\\.pkgdata: cannot open the package: .*\n", "inspect"},
      {kNone, "verify --json --package patch.pkgdata", 2, failure("\"verify\"", 2, "usage"),
       "mrpatch: verify: no install folder given .*\n.*\n", "verify"},
      {kNone, "verify --json --package patch.pkgdata --install-dir nowhere", 1,
       failure("\"verify\"", 1, "install-folder"), "mrpatch: nowhere: no such install folder\n",
       "verify"},
      {kNone, "build --json --old old --new new -o patch.pkgdata", 1, failure("\"build\"", 1, "output"),
       "mrpatch: build: patch\\.pkgdata: exists; give --force to replace it\n", "build"},
      {kNone, "build --json --old nowhere --new new -o fresh.pkgdata", 1,
       failure("\"build\"", 1, "input"), "mrpatch: build: .*nowhere.*\n", "build"},
      {kNone, "digest --json", 2, failure("\"digest\"", 2, "usage"),
       "mrpatch: digest: no file given\n.*\n", "digest"},
      {kNone, "embed --json --package bad.pkgdata -o p2", 1, failure("\"embed\"", 1, "package"),
       "mrpatch: bad\\.pkgdata: invalid package: .*\n", "embed"},
      {kNone, "embed --json --package patch.pkgdata -o patch.pkgdata --force", 1,
       failure("\"embed\"", 1, "output"), "mrpatch: patch\\.pkgdata: is patch\\.pkgdata, .*\n", "embed"},
      {kNone, "--json", 2, failure("null", 2, "usage"), "mrpatch: no command given\n[^]*", "failure"},
      {kNone, "aply --json", 2, failure("null", 2, "usage"),
       "mrpatch: unknown command 'aply'; did you mean 'apply'\\?\n.*\n", "failure"},
  };

  // -odd.pkgdata is a copy of the package whose name starts with a dash, so it is reachable only
  // after "--". bad.pkgdata claims 2 entries and holds none.
  dir.Write("-odd.pkgdata", dir.Read("patch.pkgdata"));
  dir.Write("bad.pkgdata", std::string("\x02\0\0\0", 4));
  std::map<std::string, std::string> wrong = client.oldFiles;
  // The client for kWrongChar1 rows: the old client with char1.pkg replaced by another archive.
  wrong["char1.pkg"] = MakeArchive({"some other version"}, 1);
  CJson schema;
  std::string error;
  {
    std::ifstream in(std::string(MRPATCH_SOURCE_DIR) + "/docs/mrpatch.schema.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // An unreadable schema file gives empty text, which ParseJson rejects, so a missing schema
    // fails here rather than passing every row.
    ASSERT_TRUE(ParseJson(text, &schema, &error)) << error;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    // rm -rf clears install so each row starts from its own EInstall state; kNone leaves no
    // install folder at all.
    std::system(("rm -rf '" + dir.Path("install") + "'").c_str());
    if (row.install == kOld) WriteClient(dir, "install", client.oldFiles);
    if (row.install == kWrongChar1) WriteClient(dir, "install", wrong);
    const CToolRun r = Run(row.args);
    EXPECT_EQ(r.code, row.code) << r.out << r.err;
    // regex_match must match the whole text, so any extra line fails the row; an empty pattern
    // accepts only empty output.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << "standard output:\n" << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err))) << "standard error:\n" << r.err;
    if (row.schema != nullptr) {
      CJson document;
      // Output that does not parse as one JSON value is a failure, and the schema check is skipped
      // for it.
      if (!ParseJson(r.out, &document, &error)) {
        ADD_FAILURE() << "not one JSON document: " << error << "\n" << r.out;
        continue;
      }
      // The definition is looked up under $defs by the row's schema name.
      const CJson* definition = schema.Find("$defs")->Find(row.schema);
      ASSERT_NE(definition, nullptr);
      std::vector<std::string> violations;
      CheckSchema(document, *definition, schema, "$", &violations);
      // violations.front() sits in the failure message, which gtest evaluates only when the
      // expectation fails, that is, when the vector is not empty.
      EXPECT_TRUE(violations.empty()) << violations.front() << "\n" << r.out;
    }
  }
}

TEST_F(CliTest, AReadOnlyFileIsFoundBeforeAnyFileIsReplaced) {
  BuildSample();
  WriteClient(dir, "install", client.oldFiles);
  // chmod 444 makes readme.txt read-only for every user, its owner included.
  ASSERT_EQ(std::system(("chmod 444 '" + dir.Path("install/readme.txt") + "'").c_str()), 0);
  // The empty flag string makes the real run; *flags then selects which totals wording to expect.
  for (const char* flags : {"--dry-run", ""}) {
    SCOPED_TRACE(flags);
    const CToolRun r =
        Run(std::string("apply --package patch.pkgdata --install-dir install ") + flags);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Both runs must find the read-only file while checking. No file changes, the reason appears
    // in the per-file report and the totals show 0 patched.
    EXPECT_TRUE(ReadClient(dir, "install") == client.oldFiles) << "a file was changed";
    const std::string why = "it cannot be replaced: install/readme.txt: the file is read-only";
    EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(*flags ? "0 would be patched" : "0 patched") +
                         ", 0 already patched, 0 left out, 8 "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  }
}

// On a terminal (a pseudo-terminal from script(1), standard error included) build and
// apply draw their bars; TERM=dumb gets them without escape codes; --no-progress and -q
// get none.
TEST_F(CliTest, BarsAreDrawnOnlyOnATerminalAndWithoutEscapesWhenItIsDumb) {
  // script(1) gives the tool a pseudo-terminal; without it the test is skipped.
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  BuildSample();
  struct Case {
    const char* term;
    const char* args;
    bool bar;
    bool escapes;
  } cases[] = {
      {"xterm", "build --old old --new new -o t.pkgdata --force", true, true},
      {"dumb", "build --old old --new new -o t.pkgdata --force", true, false},
      {"xterm", "build --old old --new new -o t.pkgdata --force --no-progress", false, false},
      {"xterm", "apply --package patch.pkgdata --install-dir install", true, true},
      {"dumb", "apply --package patch.pkgdata --install-dir install", true, false},
      {"xterm", "apply --package patch.pkgdata --install-dir install -q", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + c.args);
    WriteClient(dir, "install", client.oldFiles);
    const std::string inner = "TERM=" + std::string(c.term) + " '" + MRPATCH_CLI_PATH + "' " +
                              c.args + " </dev/null";
    // script -qec runs inner in a pseudo-terminal and writes what the terminal showed to .tty,
    // with its own typescript file sent to /dev/null. inner sits in double quotes so its
    // single-quoted path survives.
    const std::string command = "cd '" + dir.path() + "' && script -qec \"" + inner +
                                "\" /dev/null >'" + dir.Path(".tty") + "' 2>&1";
    // With -e, script returns the child's exit status, which must be 0 in every case.
    ASSERT_EQ(std::system(command.c_str()), 0) << dir.Read(".tty");
    const std::string tty = dir.Read(".tty");
    // "] 100%" is the end of a finished bar. ESC [ K is the erase-to-end-of-line sequence,
    // expected only when TERM is not dumb.
    EXPECT_EQ(tty.find("] 100%") != std::string::npos, c.bar) << tty;
    EXPECT_EQ(tty.find("\033[K") != std::string::npos, c.escapes) << tty;
    // Build bars also count files, of which the sample has 8.
    if (c.bar && std::string(c.args).rfind("build", 0) == 0) {
      EXPECT_NE(tty.find("/8 files"), std::string::npos) << tty;
    }
  }
}

TEST_F(CliTest, InspectShowsAWholeFileEntrysInstalledSize) {
  BuildSample();
  const CToolRun r = Run("inspect patch.pkgdata");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string readme = client.newFiles["readme.txt"];
  // The search for the installed size starts at readme.txt's line, so another entry's size cannot
  // match.
  const size_t at = r.out.find("  readme.txt\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("installed size " + std::to_string(readme.size()) + "\n", at),
            std::string::npos)
      << r.out;
  const CToolRun json = Run("inspect --json patch.pkgdata");
  EXPECT_NE(json.out.find("\"name\": \"readme.txt\", \"kind\": \"whole-file\""), std::string::npos);
  EXPECT_NE(json.out.find("\"installedSize\": " + std::to_string(readme.size())),
            std::string::npos);
}

TEST(JsonSchemaCheck, CatchesWhatTheDocumentsMustNotDo) {
  CJson schema;
  std::string error;
  // A small schema using $ref, minimum, enum, array items with a pattern, oneOf and
  // additionalProperties false, so CheckSchema is exercised on each of them.
  ASSERT_TRUE(ParseJson(R"({"$defs": {"n": {"type": "integer", "minimum": 0}},
      "type": "object", "required": ["a"], "additionalProperties": false,
      "properties": {"a": {"$ref": "#/$defs/n"}, "b": {"enum": ["x", "y"]},
                     "c": {"type": "array", "items": {"type": "string", "pattern": "^[a-f]+$"}},
                     "d": {"oneOf": [{"type": "null"}, {"type": "integer"}]}}})",
                        &schema, &error))
      << error;
  struct Case {
    const char* document;
    size_t violations;
  } cases[] = {
      {R"({"a": 1, "b": "x", "c": ["abc"], "d": null})", 0},
      {R"({"a": 1, "d": 4})", 0},
      {R"({"b": "x"})", 1},              // a is required
      {R"({"a": -1})", 1},               // below the minimum
      {R"({"a": 1.5})", 1},              // not an integer
      {R"({"a": 1, "b": "z"})", 1},      // not in the enum
      {R"({"a": 1, "c": ["xyz", 3]})", 2},
      {R"({"a": 1, "e": true})", 1},     // no additional members
      {R"({"a": 1, "d": "s"})", 1},      // none of oneOf
  };
  // ["xyz", 3] gives 2 violations: "xyz" fails ^[a-f]+$ and 3 is not a string.
  for (const Case& c : cases) {
    CJson document;
    ASSERT_TRUE(ParseJson(c.document, &document, &error)) << c.document << ": " << error;
    std::vector<std::string> violations;
    CheckSchema(document, schema, schema, "$", &violations);
    EXPECT_EQ(violations.size(), c.violations) << c.document;
  }
  // Each input must be rejected: empty, unclosed, trailing comma, missing comma, leading zero,
  // unknown escape \x, two documents, and a duplicate key.
  for (const char* bad : {"", "{", "{\"a\": 1,}", "[1 2]", "{\"a\": 01}", "\"\\x\"", "{} {}",
                          "{\"a\": 1, \"a\": 2}"}) {
    CJson document;
    EXPECT_FALSE(ParseJson(bad, &document, &error)) << bad;
  }
}

// build and embed replace nothing but a regular file, and that only with --force; "-"
// sends the output to standard output.
TEST_F(CliTest, OutputsReplaceOnlyRegularFilesAndOnlyWhenForced) {
  BuildSample();
  const std::string package = dir.Read("patch.pkgdata");
  const std::string build = "build --old old --new new --quiet ";
  const std::string embed = "embed --package patch.pkgdata ";
  dir.Write("victim", "not to be touched");
  // link points at victim and via-link at old/, so output checks must look through links and
  // refuse to write through them.
  ASSERT_EQ(symlink(dir.Path("victim").c_str(), dir.Path("link").c_str()), 0);
  dir.Write("folder/x", "");
  ASSERT_EQ(symlink(dir.Path("old").c_str(), dir.Path("via-link").c_str()), 0);
  // --force only lifts the "exists" refusal for a regular file; a link, /dev/null or a folder is
  // refused even with it. An output that is an input, or lies in an input folder by any path
  // including via-link, is refused too.
  struct Case {
    std::string args;
    const char* message;  // empty: succeeds
  } cases[] = {
      {build + "-o patch.pkgdata", "patch.pkgdata: exists; give --force to replace it"},
      {build + "-o link", "link: exists and is not a regular file"},
      {build + "-o link --force", "link: exists and is not a regular file"},
      {build + "-o /dev/null --force", "/dev/null: exists and is not a regular file"},
      {build + "-o folder --force", "folder: exists and is not a regular file"},
      {build + "-o patch.pkgdata --force", ""},
      {embed + "-o patch.pkgdata", "patch.pkgdata: exists; give --force to replace it"},
      {embed + "-o link --force", "link: exists and is not a regular file"},
      {embed + "-o patcher", ""},
      {embed + "-o patcher", "patcher: exists; give --force to replace it"},
      {embed + "-o patcher --force", ""},
      {embed + "-o patcher -f", ""},
      {build + "-f -o again.pkgdata", ""},
      // An output that is one of the inputs is refused, --force or not, under any name.
      {embed + "-o patch.pkgdata --force", "patch.pkgdata: is patch.pkgdata, an input"},
      {embed + "-o ./patcher --program patcher --force", "./patcher: is patcher, an input"},
      {build + "-o old/p.pkgdata", "old/p.pkgdata: lies in old, an input"},
      {build + "-o new/sub/p.pkgdata --force", "new/sub/p.pkgdata: lies in new, an input"},
      {build + "-o via-link/p.pkgdata --force", "via-link/p.pkgdata: lies in old, an input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CToolRun r = Run(c.args);
    if (*c.message == '\0') {
      EXPECT_EQ(r.code, 0) << r.err;
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // After every case no input or link target has changed and no link.partial is left.
    EXPECT_EQ(dir.Read("victim"), "not to be touched");
    EXPECT_TRUE(dir.Read("patch.pkgdata") == package);
    EXPECT_TRUE(ReadClient(dir, "old") == client.oldFiles);
    EXPECT_TRUE(ReadClient(dir, "new") == client.newFiles);
    EXPECT_FALSE(dir.Exists("link.partial"));
  }
  // Another name of the package (a hard link) is the package.
  ASSERT_EQ(link(dir.Path("patch.pkgdata").c_str(), dir.Path("hard.pkgdata").c_str()), 0);
  const CToolRun hard = Run(embed + "-o hard.pkgdata --force");
  EXPECT_EQ(hard.code, 1);
  EXPECT_NE(hard.err.find("hard.pkgdata: is patch.pkgdata, an input"), std::string::npos)
      << hard.err;
  EXPECT_TRUE(dir.Read("patch.pkgdata") == package);

  struct stat st;
  // lstat does not follow the link, so this shows link is still a symbolic link and was never
  // replaced.
  ASSERT_EQ(lstat(dir.Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(dir.Path("patcher").c_str(), &st), 0);
  // The patcher embed wrote is executable by its owner.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  // "-": the bytes on standard output, the report on standard error.
  const CToolRun toStdout = Run("build --old old --new new -o -");
  EXPECT_EQ(toStdout.code, 0) << toStdout.err;
  // Output "-" sends the package bytes, equal to the built file, to standard output, so the report
  // moves to standard error.
  EXPECT_TRUE(toStdout.out == package);
  EXPECT_NE(toStdout.err.find("standard output: "), std::string::npos) << toStdout.err;
  const CToolRun patcher = Run(embed + "-o -");
  EXPECT_EQ(patcher.code, 0) << patcher.err;
  // The patcher sent to standard output matches the one last written to the file patcher.
  EXPECT_TRUE(patcher.out == dir.Read("patcher"));
}

// A program that does not look for a package in itself cannot carry one.
TEST_F(CliTest, EmbedRefusesAProgramThatCannotCarryAPackage) {
  // A valid whole-file package, so only the program can be the reason for a refusal.
  TestEntry entry = WholeFileEntry("readme.txt", "zip bytes");
  WritePackage("small.pkgdata", BuildTestPackage({entry}).bytes);
  dir.Write("script.sh", "#!/bin/sh\nexit 0\n");
  // /bin/true is a real program and script.sh a shell script. Neither looks for a package in
  // itself, so embed refuses both and writes no patcher.
  for (const char* program : {"/bin/true", "script.sh"}) {
    SCOPED_TRACE(program);
    const CToolRun r =
        Run(std::string("embed --package small.pkgdata -o patcher --program ") + program);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not a patcher program"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.Exists("patcher"));
  }
}

// While another process holds the install folder's lock, apply fails at once and changes
// nothing; a completed run leaves no lock file behind.
TEST_F(CliTest, ApplyRefusesAFolderAnotherRunIsUsing) {
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "no flock(1)";
  BuildSample();
  WriteClient(dir, "install", client.oldFiles);
  // Runs flock(1) with the lock file and the tool as its arguments. flock holds the lock on
  // install/.mrpatch.lock while the tool runs, so the tool finds it taken.
  const CToolRun r = Run("install/.mrpatch.lock '" + std::string(MRPATCH_CLI_PATH) +
                             "' apply --package patch.pkgdata --install-dir install",
                         "flock");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("another patch run is using this folder"), std::string::npos) << r.err;
  std::map<std::string, std::string> installed = ReadClient(dir, "install");
  // flock created the lock file, so it is dropped from the listing before comparing with the old
  // client.
  installed.erase(".mrpatch.lock");
  EXPECT_TRUE(installed == client.oldFiles);

  // Removed so the next check sees only what the tool itself leaves.
  ASSERT_EQ(std::remove(dir.Path("install/.mrpatch.lock").c_str()), 0);
  const CToolRun free = Run("apply --package patch.pkgdata --install-dir install");
  EXPECT_EQ(free.code, 0) << free.err;
  EXPECT_FALSE(dir.Exists("install/.mrpatch.lock"));
}

// -n is --dry-run (as in rsync and make): it writes nothing. --no keeps its long form only.
TEST_F(CliTest, DashNIsADryRunThatWritesNothing) {
  BuildSample();
  WriteClient(dir, "install", client.oldFiles);
  const CToolRun r = Run("apply -n --package patch.pkgdata --install-dir install");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Dry run: 8 would be patched"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadClient(dir, "install") == client.oldFiles) << "a dry run changed a file";
  // Grouped with -y, it is still a dry run.
  const CToolRun grouped = Run("apply -yn --package patch.pkgdata --install-dir install");
  EXPECT_EQ(grouped.code, 0) << grouped.err;
  EXPECT_TRUE(ReadClient(dir, "install") == client.oldFiles) << "a dry run changed a file";
}

// A package or a patcher is binary: it is not sent to a terminal (a pseudo-terminal from
// script(1) here), and nothing is written.
TEST_F(CliTest, BinaryOutputToATerminalIsRefused) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  BuildSample();
  for (const char* args : {"build --old old --new new -o -", "embed --package patch.pkgdata -o -"}) {
    SCOPED_TRACE(args);
    const std::string inner = "'" + std::string(MRPATCH_CLI_PATH) + "' " + args + " </dev/null";
    const std::string command = "cd '" + dir.path() + "' && script -qec \"" + inner +
                                "\" /dev/null >'" + dir.Path(".tty") + "' 2>&1";
    // The exit status is not checked; what matters is what reached the terminal.
    std::system(command.c_str());
    const std::string tty = dir.Read(".tty");
    EXPECT_NE(tty.find("standard output is a terminal"), std::string::npos) << tty;
    // A package is far larger than 1000 bytes, so a short transcript shows its bytes never reached
    // the terminal.
    EXPECT_LT(tty.size(), 1000u) << "binary bytes reached the terminal";
  }
}

// Counts of one take the singular: "1 block", "1 entry".
TEST_F(CliTest, ACountOfOneIsSingular) {
  BuildSample();
  const CToolRun build = Run("build --old old --new new -o again.pkgdata");
  ASSERT_EQ(build.code, 0) << build.err;
  // Some entry in the build report has exactly one block, so the report must say "1 block" and
  // never "1 blocks".
  EXPECT_NE(build.out.find("whole file, "), std::string::npos) << build.out;
  EXPECT_NE(build.out.find(", 1 block, "), std::string::npos) << build.out;
  EXPECT_EQ(build.out.find(" 1 blocks"), std::string::npos) << build.out;
  WritePackage("one.pkgdata", BuildTestPackage({WholeFileEntry("readme.txt", "zip")}).bytes);
  const CToolRun inspect = Run("inspect one.pkgdata");
  EXPECT_EQ(inspect.code, 0) << inspect.err;
  // A one-entry package's inspect header must read "1 entry".
  EXPECT_EQ(inspect.out.find("one.pkgdata: 1 entry, "), 0u) << inspect.out;
}

}  // namespace
