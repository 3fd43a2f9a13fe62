// The apply stage's planner (apply_planner.h): the entries' methods, the free-space check
// before the first file is written, and the order it allows.

#include "apply/apply_planner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/coding.h"
#include "zip/zip_format.h"

namespace {

// Why an archive is not patched in place while another program has it open; the line
// that says so is written where it is found.
const char kOpenInAnotherProgram[] = "it is open in another program";

}  // namespace

uint64_t NewBytesOf(const CPackageIndex& index, const std::vector<std::string>& names) {
  const std::set<std::string> listed(names.begin(), names.end());
  uint64_t total = 0;
  for (const CPackageEntryInfo& entry : index.entries) {
    // The new file is the concatenation of all its blocks.
    if (listed.count(entry.name) != 0) total += entry.newFileSize;
  }
  return total;
}

uint64_t PeakSpaceOf(const std::vector<CEntryFootprint>& entries) {
  uint64_t kept = 0;
  uint64_t peak = 0;
  for (const CEntryFootprint& e : entries) {
    peak = std::max(peak, kept + e.whileInstalling);
    kept += e.afterwards;
  }
  return peak;
}

uint64_t TwoPassPeakOf(const std::vector<CEntryFootprint>& entries) {
  // First pass: every temporary file is written and stays.
  uint64_t kept = 0;
  for (const CEntryFootprint& e : entries) kept += e.written;
  uint64_t peak = kept;
  // Second pass, in order: a delivered file is unpacked beside its zip, which goes
  // afterwards; then the new file takes the installed one's place, whose space comes back.
  for (const CEntryFootprint& e : entries) {
    if (e.extracted != 0) {
      peak = std::max(peak, kept + e.extracted);
      kept = kept + e.extracted - std::min(kept + e.extracted, e.written);
    }
    kept -= std::min(kept, e.replaced);
  }
  return peak;
}

namespace {

uint64_t SizeOf(CFileSystem& files, const std::string& path) {
  std::unique_ptr<CReadableFile> file;
  if (!files.OpenRead(path, &file).ok()) return 0;
  const int64_t size = file->Size();
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// The uncompressed size the central directory of the zip archive `zip` gives its member
// `name`; 0 when the archive or the member cannot be found. Reads only within `size`.
uint64_t MemberSize(const uint8_t* zip, uint64_t size, const std::string& name) {
  if (size < kEndRecordSize) return 0;
  const uint8_t* end = zip + size - kEndRecordSize;
  if (DecodeFixed32(end) != kEndRecordSignature) return 0;
  const uint64_t directorySize = DecodeFixed32(end + kEndDirectorySize);
  if (directorySize > size - kEndRecordSize) return 0;
  uint64_t at = size - kEndRecordSize - directorySize;
  while (at + kCentralHeaderSize <= size - kEndRecordSize) {
    const uint8_t* h = zip + at;
    if (DecodeFixed32(h) != kCentralHeaderSignature) return 0;
    const uint64_t nameLength = DecodeFixed16(h + kCentralNameLength);
    const uint64_t next = at + kCentralHeaderSize + nameLength +
                          DecodeFixed16(h + kCentralExtraLength) +
                          DecodeFixed16(h + kCentralCommentLength);
    if (next > size - kEndRecordSize) return 0;
    if (nameLength == name.size() &&
        std::memcmp(h + kCentralHeaderSize, name.data(), name.size()) == 0) {
      return DecodeFixed32(h + kCentralUncompressedSize);
    }
    at = next;
  }
  return 0;
}

uint64_t Growth(uint64_t oldSize, uint64_t newSize) {
  return newSize > oldSize ? newSize - oldSize : 0;
}

}  // namespace

uint64_t CApplyPlanner::InstalledSize(const std::string& name) {
  return SizeOf(m_context.files, m_context.TargetPath(name));
}

uint64_t CApplyPlanner::DeliveredSize(const CPackageEntryInfo& entry) const {
  if (entry.kind != EEntryKind::kWholeFile) return 0;
  if (entry.hasChecksums && entry.checksums.hasNewFile) return entry.checksums.newFileSize;
  const CMemoryInputStream& package = m_context.state.dataStream;
  if (entry.dataOffset + entry.dataSize > package.Size()) return 0;
  return MemberSize(package.Base() + entry.dataOffset, entry.dataSize, entry.name);
}

uint64_t CApplyPlanner::LeftoverBytes(bool remove) {
  // Temporary files of any entry, from a run that was killed or lost its power: this run
  // would truncate them anyway, so the space they hold is as good as free. The entries
  // this run does not list (archives already patched) would keep theirs for ever.
  uint64_t bytes = 0;
  size_t count = 0;
  for (const CPackageEntryInfo& entry : m_context.index.entries) {
    const std::string temporary = m_context.TemporaryPath(entry.name);
    for (const std::string& path : {temporary, temporary + ".zip"}) {
      if (!m_context.files.Exists(path)) continue;
      bytes += SizeOf(m_context.files, path);
      ++count;
      if (remove) m_context.DiscardTemporaryFile(path);
    }
  }
  if (remove && count > 0) {
    m_context.trace.Line("Removed " + std::to_string(count) +
                         " temporary files an earlier run left (" + std::to_string(bytes) +
                         " bytes).");
  }
  return bytes;
}

bool CApplyPlanner::ChooseInstallOrder(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                                       bool removeLeftovers) {
  *order = EInstallOrder::kTwoPasses;
  // Space each order needs with the methods chosen so far.
  auto needs = [this, &plans](bool oneByOne) {
    std::vector<CEntryFootprint> footprints;
    // Archives patched in place are settled during the first pass, one journal at a
    // time; what they grew by stays.
    uint64_t inPlaceGrowth = 0;
    uint64_t largestJournal = 0;
    for (const CEntryPlan& p : plans) {
      // A delivered file is written as its zip (newFileSize), then unpacked beside it.
      const uint64_t written = p.info->newFileSize;
      const uint64_t extracted = DeliveredSize(*p.info);
      const uint64_t installed = extracted != 0 ? extracted : written;
      if (p.inPlace) {
        const uint64_t grown = Growth(p.inPlacePlan.oldSize, written);
        if (oneByOne) {
          footprints.push_back({p.inPlacePlan.SpaceNeeded(), grown});
        } else {
          // The growth is counted above, for good; a journal is there only while its
          // archive is written.
          inPlaceGrowth += grown;
          largestJournal = std::max(largestJournal, p.inPlacePlan.JournalSize());
        }
      } else if (oneByOne) {
        // The replacement frees the old file; only growth stays taken.
        footprints.push_back({written + extracted, Growth(p.oldSize, installed)});
      } else {
        // Every temporary file stays until the second pass.
        footprints.push_back({written, written, written, extracted, p.oldSize});
      }
    }
    if (oneByOne) return PeakSpaceOf(footprints);
    return TwoPassPeakOf(footprints) + inPlaceGrowth + largestJournal;
  };

  uint64_t available = 0;
  const CResult r = m_context.files.FreeSpace(m_context.installFolder, &available);
  // Measured while the leftovers are still there: the space they hold counts as free,
  // and they go once the run is sure to write.
  const uint64_t leftovers = LeftoverBytes(false);
  auto proceed = [&] {
    if (removeLeftovers && leftovers > 0) LeftoverBytes(true);
    return true;
  };
  if (plans.empty()) return proceed();
  if (!r.ok()) {
    // Not knowing is no reason to refuse: the writes are checked one by one anyway.
    m_context.trace.Line("The free space cannot be determined (" + r.message() +
                         "); patching anyway.");
    return proceed();
  }
  available += leftovers;
  uint64_t allAtOnce = needs(false);
  if (available >= allAtOnce) return proceed();
  if (m_context.state.method == EPatchMethod::kAutomatic) {
    // A rebuilt archive that does not fit goes in place when that takes less room.
    for (CEntryPlan& p : plans) {
      if (!p.inPlace && p.inPlacePlan.possible &&
          p.inPlacePlan.SpaceNeeded() < p.info->newFileSize) {
        p.inPlace = true;
      }
    }
    allAtOnce = needs(false);
    if (available >= allAtOnce) return proceed();
  }
  const uint64_t oneAtATime = needs(true);
  if (available >= oneAtATime) {
    m_context.trace.Line("The new files need " + std::to_string(allAtOnce) + " bytes at once, " +
                         std::to_string(available) + " are free in " + m_context.installFolder +
                         ": installing one file at a time.");
    *order = EInstallOrder::kOneAtATime;
    return proceed();
  }
  m_context.trace.Line("Not enough free space in " + m_context.installFolder +
                       ": the patch needs " + std::to_string(oneAtATime) + " bytes, " +
                       std::to_string(available) + " are free. Nothing was changed.");
  m_context.status.ReportFailure(
      CRunFailure{ERunStage::kFreeSpace, EError::kNoSpace, std::string()});
  return false;
}

std::vector<CEntryPlan> CApplyPlanner::PlanEntries(
    const std::vector<const CPackageEntryInfo*>& entries) {
  std::vector<CEntryPlan> plans;
  for (const CPackageEntryInfo* entry : entries) {
    CEntryPlan plan;
    plan.info = entry;
    plan.oldSize = InstalledSize(entry->name);
    if (entry->kind == EEntryKind::kArchive && m_context.state.method != EPatchMethod::kRebuild) {
      plan.inPlacePlan = PlanEntryInPlace(*entry, plan.oldSize);
      const CInPlacePlan& p = plan.inPlacePlan;
      if (m_context.state.method == EPatchMethod::kInPlace) {
        plan.inPlace = p.possible;
        if (!p.possible && p.whyNot != kOpenInAnotherProgram) {
          m_context.trace.Line(entry->name + " cannot be patched in place (" + p.whyNot +
                               "): it is rebuilt.");
        }
      } else {
        plan.inPlace = InPlaceIsWorthIt(p);
      }
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

CInPlacePlan CApplyPlanner::PlanEntryInPlace(const CPackageEntryInfo& info, uint64_t oldSize) {
  CInPlacePlan none;
  const uint8_t* package = m_context.state.dataStream.Base();
  const uint64_t tableAt = info.recordOffset + kEntryRecordSize;
  if (package == nullptr ||
      tableAt + uint64_t{info.blockCount} * kBlockSize > m_context.state.dataStream.Size()) {
    none.whyNot = "its block table cannot be read";
    return none;
  }
  // The whole archive is checked after it was written where it lies: that needs the new
  // file's size and content hash, and its index digest.
  if (!info.hasChecksums || !info.checksums.hasNewFile ||
      info.checksums.newFileSize != info.newFileSize || !IsDigestText(info.newDigest)) {
    none.whyNot = "the package carries no checksum of the whole new archive";
    return none;
  }
  // Its undo journal names both versions: one without them is never laid over an archive.
  if (!IsDigestText(info.oldDigest)) {
    none.whyNot = "the package carries no index digest of the old archive";
    return none;
  }
  // No write may leave the install folder, through a linked folder on the way either.
  CResult r = m_context.files.CheckInside(m_context.installFolder, m_context.TargetPath(info.name));
  std::unique_ptr<CUpdatableFile> archive;
  if (r.ok()) r = m_context.files.OpenUpdate(m_context.TargetPath(info.name), &archive);
  if (r.IsBusy()) {
    // A game that reads the archive meanwhile would read a mix of old and new: the new
    // archive is written beside it and renamed over it instead.
    m_context.trace.Line(
        info.name + " is open in another program: it is rebuilt rather than patched " + "in place");
    none.whyNot = kOpenInAnotherProgram;
    return none;
  }
  if (!r.ok()) {
    none.whyNot = r.message();
    return none;
  }
  archive.reset();
  return PlanInPlace(package + tableAt, info.blockCount, oldSize);
}

bool CApplyPlanner::CheckSpaceAndFiles(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                                       bool removeLeftovers) {
  if (!ChooseInstallOrder(plans, order, removeLeftovers)) {
    // The trace line said how much is needed and how much is free.
    for (const CEntryPlan& plan : plans) {
      m_context.Tell(plan.info->name, EEntryOutcome::kFailed,
                     "not enough free space; nothing was changed");
    }
    return false;
  }
  std::vector<bool> replaceable;
  for (const CEntryPlan& plan : plans) {
    // An archive patched in place is not replaced, but its journal is created and removed
    // beside it: the same check holds.
    const CResult r = m_context.files.CheckReplaceable(m_context.TargetPath(plan.info->name));
    replaceable.push_back(r.ok());
    if (!r.ok()) {
      m_context.Fail(ERunStage::kReplace, r.kind(), plan.info->name,
                     "it cannot be replaced: " + r.message());
    }
  }
  if (std::find(replaceable.begin(), replaceable.end(), false) == replaceable.end()) {
    for (const CEntryPlan& plan : plans) {
      if (plan.info->kind == EEntryKind::kArchive)
        m_context.TellMethod(plan.info->name, plan.inPlace);
    }
    return true;
  }
  // The others are not written either: a client is never left half patched.
  m_context.trace.Line("Files that cannot be replaced: nothing was changed.");
  for (size_t i = 0; i < plans.size(); ++i) {
    if (replaceable[i]) {
      m_context.Tell(plans[i].info->name, EEntryOutcome::kFailed,
                     "other files cannot be replaced; nothing was changed");
    }
  }
  return false;
}
