// One byte damaged, in the package or in the installed client: what a whole patch run
// does about it. A package built with checksums is refused before anything is written;
// a new file that does not come out as the package describes it is never installed; an
// archive whose index claims the new version while its content is not is reported as
// damaged, never as patched.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "base/coding.h"
#include "build/file_digests.h"
#include "build/package_builder.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "run/patch_run.h"
#include "support/fake_platform.h"
#include "support/sample_client.h"
#include "support/temp_dir.h"

namespace {

enum class EOutcome {
  kRefused,       // the run fails and no installed file changes
  kNotInstalled,  // the run fails; the damaged entry keeps its file, the others are new
  kDamaged,       // the same, reported as a damaged installed archive
};

struct CRunOutcome {
  uintptr_t result = kResultFailed;
  std::string trace;
  size_t questions = 0;
};

class IntegrityTest : public ::testing::Test {
 protected:
  IntegrityTest() : client(MakeSampleClient(5)) {
    WriteClient(dir, "old", client.oldFiles);
    WriteClient(dir, "new", client.newFiles);
    CBuildOptions options;
    options.oldFolder = dir.Path("old");
    options.newFolder = dir.Path("new");
    options.output = dir.Path("patch.pkgdata");
    CFileDigests digests(*DefaultFileSystem());
    CBuildReport report;
    const CResult r = BuildPackage(*DefaultFileSystem(), digests, options, &report);
    EXPECT_TRUE(r.ok()) << r.message();
    std::ifstream in(options.output, std::ios::binary);
    package.assign(std::istreambuf_iterator<char>(in), {});
    const CPackageCheck check = ValidatePackage(package.data(), package.size());
    EXPECT_TRUE(check.ok) << check.Describe();
    index = check.index;
  }

  const CPackageEntryInfo& Entry(const std::string& name) const {
    for (const CPackageEntryInfo& e : index.entries) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << name << " is not in the package";
    return index.entries.front();
  }

  // The middle of the first local block of an archive entry: a byte of member data the
  // new archive copies from the installed one.
  uint64_t CopiedByteOf(const CPackageEntryInfo& e) const {
    const uint8_t* table = package.data() + e.recordOffset + kEntryRecordSize;
    for (uint32_t b = 0; b < e.blockCount; ++b) {
      const uint8_t* h = table + kBlockSize * b;
      if (h[0] == 0 && DecodeFixed32(h + 8) > 2) return DecodeFixed32(h + 4) + DecodeFixed32(h + 8) / 2;
    }
    ADD_FAILURE() << e.name << " has no local block";
    return 0;
  }

  CRunOutcome Run(const std::vector<uint8_t>& bytes, const std::string& folder) {
    CFakePlatform fake;
    fake.package.bytes = bytes;
    CPatchRun run(fake.Get());
    run.PresetInstallFolder(dir.Path(folder) + "/");
    EXPECT_TRUE(run.Start(nullptr, kResultMessage));
    EXPECT_TRUE(fake.ui.WaitForResult());
    run.FinishOrExit(1);
    CRunOutcome outcome;
    const auto posted = fake.ui.PostedResults();
    if (posted.size() == 1) outcome.result = posted[0].wParam;
    outcome.trace = fake.trace.Dump();
    outcome.questions = fake.ui.Questions().size();
    return outcome;
  }

  static void Flip(std::string& bytes, uint64_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x20); }

  CTempDir dir;
  CSampleClient client;
  std::vector<uint8_t> package;
  CPackageIndex index;
};

TEST_F(IntegrityTest, EveryDamagedByteHasItsOutcome) {
  const std::string archive = "data/map2.pkg";  // an archive delta, mostly local blocks
  const std::string archiveName = "data\\map2.pkg";
  const CPackageEntryInfo& map2 = Entry(archiveName);
  const CPackageEntryInfo& exe = Entry("client.exe");
  ASSERT_GT(map2.localBlocks, 0u);
  ASSERT_EQ(exe.kind, EEntryKind::kWholeFile);

  struct Row {
    const char* what;
    // Damage to the package (an offset in it), or none.
    int64_t packageByte;
    // Damage to the installed client before the run, or none.
    std::function<void(std::map<std::string, std::string>& installed)> damageInstall;
    EOutcome outcome;
    const char* trace;
  };
  const std::string newMap2 = client.newFiles.at(archive);
  const uint64_t copied = CopiedByteOf(map2);
  const Row rows[] = {
      {"a byte of a record (the new digest text)",
       static_cast<int64_t>(map2.recordOffset + 1060), nullptr, EOutcome::kRefused,
       "\"data\\map2.pkg\": its record is damaged"},
      {"a byte of a block header", static_cast<int64_t>(map2.recordOffset + kEntryRecordSize + 12 + 5),
       nullptr, EOutcome::kRefused, "\"data\\map2.pkg\": its block table or data is damaged"},
      {"a byte of an archive entry's data", static_cast<int64_t>(map2.dataOffset + 40), nullptr,
       EOutcome::kRefused, "\"data\\map2.pkg\": its block table or data is damaged"},
      {"a byte of a whole-file entry's data",
       static_cast<int64_t>(exe.dataOffset + exe.dataSize / 2), nullptr, EOutcome::kRefused,
       "\"client.exe\": its block table or data is damaged"},
      {"a byte of the installed archive's member data", -1,
       [&](std::map<std::string, std::string>& f) { Flip(f[archive], copied); },
       EOutcome::kNotInstalled, "data\\map2.pkg is not patched: "},
      {"a byte of the installed archive's index", -1,
       [&](std::map<std::string, std::string>& f) { Flip(f[archive], f[archive].size() - 3); },
       EOutcome::kRefused, "data\\map2.pkg file is compared.."},
      {"a byte of an installed archive that is already the new version", -1,
       [&](std::map<std::string, std::string>& f) {
         f[archive] = newMap2;
         Flip(f[archive], 40);
       },
       EOutcome::kDamaged,
       "data\\map2.pkg is damaged: it cannot be rebuilt from this copy; reinstall it"},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = "install" + std::to_string(n++);
    std::map<std::string, std::string> before = client.oldFiles;
    if (row.damageInstall) row.damageInstall(before);
    WriteClient(dir, folder, before);
    std::vector<uint8_t> bytes = package;
    if (row.packageByte >= 0) bytes[static_cast<size_t>(row.packageByte)] ^= 0x20;

    const CRunOutcome outcome = Run(bytes, folder);
    EXPECT_EQ(outcome.result, kResultFailed) << outcome.trace;
    EXPECT_NE(outcome.trace.find(row.trace), std::string::npos) << outcome.trace;
    const std::map<std::string, std::string> after = ReadClient(dir, folder);
    if (row.outcome == EOutcome::kRefused) {
      // Nothing written: the same files with the same bytes, no temporary file.
      EXPECT_TRUE(after == before) << outcome.trace;
      continue;
    }
    // The damaged archive keeps its bytes; every other file of the update is new.
    std::map<std::string, std::string> expected = client.newFiles;
    expected["retired.dat"] = client.oldFiles.at("retired.dat");
    expected[archive] = before.at(archive);
    EXPECT_EQ(after.size(), expected.size());
    for (const auto& f : expected) {
      EXPECT_TRUE(after.count(f.first) == 1 && after.at(f.first) == f.second) << f.first;
    }
  }
}

}  // namespace
