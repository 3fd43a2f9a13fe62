#pragma once

// The apply stage built straight from its parts, the way a run lends them: a package's
// bytes and validated index, the two cursors over those bytes, the record and block
// being processed, the old-file reader, and a status that records every text. No run is
// involved, so a test sees only what the stage does to files, trace and status.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apply/apply_stage.h"
#include "package/package_check.h"
#include "package/package_walk.h"
#include "support/recording_status.h"

// Records how the stage says each archive entry is patched.
class CMethodReport : public CRunReport {
 public:
  struct CSeen {
    std::string name;
    bool inPlace;
  };
  void Outcome(const std::string&, EEntryOutcome, const std::string&) override {}
  void Method(const std::string& name, EEntryMethod method) override {
    seen.push_back({name, method == EEntryMethod::kInPlace});
  }
  std::vector<CSeen> seen;
};

class CApplyHarness {
 public:
  // `bytes` must form a valid package; `installFolder` ends with a separator.
  CApplyHarness(std::vector<uint8_t> bytes, CFileSystem& files, CTrace& trace,
                const std::string& installFolder,
                EPatchMethod method = EPatchMethod::kAutomatic)
      : m_bytes(std::move(bytes)),
        m_check(ValidatePackage(m_bytes.data(), m_bytes.size())),
        entryStream(m_bytes.data(), m_bytes.size()),
        dataStream(m_bytes.data(), m_bytes.size()),
        oldFile(files),
        stage(files, trace, status, installFolder, m_check.index,
              CApplyState{entry, block, entryStream, dataStream, oldFile, method}, &stop) {
    EXPECT_TRUE(m_check.ok) << m_check.Describe();
    stage.SetReport(&methods);
  }
  CApplyHarness(const CApplyHarness&) = delete;
  CApplyHarness& operator=(const CApplyHarness&) = delete;

  const CPackageIndex& index() const { return m_check.index; }

  // Sets entry `i` up as the first pass does before WritePatchedFile: its record read
  // into `entry`, the entry cursor at its first block header, the installed file open.
  void PrepareToWrite(size_t i) {
    const CPackageEntryInfo& info = index().entries.at(i);
    entryStream.clear();
    entryStream.seekg(static_cast<std::streamoff>(info.recordOffset));
    ASSERT_TRUE(ReadEntryRecord(entryStream, &entry));
    oldFile.Open(stage.TargetPath(info.name), entry.blockCount);
  }

 private:
  std::vector<uint8_t> m_bytes;
  CPackageCheck m_check;

 public:
  // The state a run would lend, open to the test.
  PatchEntryRecord entry{};
  PatchBlock block{};
  CMemoryInputStream entryStream;
  CMemoryInputStream dataStream;
  COldFileReader oldFile;
  CRecordingStatus status;
  CStopRequest stop;  // what a run's front end sets to stop it
  CMethodReport methods;  // how each archive entry is patched
  CApplyStage stage;
};
