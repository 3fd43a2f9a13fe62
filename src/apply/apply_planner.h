#pragma once

// The apply stage's planner: what the stage will do before it writes anything. For each
// listed entry its installed size and, for an archive entry, whether it is patched in
// place (in_place_plan.h): by default when that writes less than half of what a rebuild
// writes, or when the rebuilt file would not fit on the disk. Then the order the free
// space allows, with the temporary files an earlier run left counted as free, and whether
// every file to replace (or create) can be put in place now.
//
// In two passes every listed entry's new file exists beside the old one until the second
// pass, so the volume must hold all of them at once. When it cannot, the stage installs
// one entry at a time (write, verify, replace, next): each replacement gives back the old
// file's space, so the run needs room for the largest new file plus whatever the files
// installed before it grew by. An archive patched in place needs room for its undo
// journal while it is patched and keeps what it grew by. A run that fits neither way
// writes nothing at all.

#include <cstdint>
#include <string>
#include <vector>

#include "apply/apply_context.h"
#include "apply/in_place_plan.h"
#include "package/package_index.h"

// The order in which the stage writes and replaces.
enum class EInstallOrder {
  kTwoPasses,   // every new file written, then every one put in place
  kOneAtATime,  // write, verify, replace one entry, then the next
};

// What installing one entry takes on the disk, in bytes: while it is installed (its
// temporary file beside the installed one), and for good once it is done (what stays of
// that, for the entries installed after it).
struct CEntryFootprint {
  uint64_t whileInstalling = 0;
  uint64_t afterwards = 0;
  uint64_t written = 0;    // the temporary file the first pass writes
  uint64_t extracted = 0;  // a delivered file unpacked beside its zip; 0 for others
  uint64_t replaced = 0;   // the installed file the new one replaces (0: none)
};

// The most free space a run needs when the entries are installed in this order.
uint64_t PeakSpaceOf(const std::vector<CEntryFootprint>& entries);
// The most free space two passes need: every written file at once, and then, entry by
// entry, a delivered file unpacked beside its zip, less the installed files already
// replaced (uses `written`, `extracted`, `replaced`).
uint64_t TwoPassPeakOf(const std::vector<CEntryFootprint>& entries);
// Total size of the new files of the entries whose names are listed: what the first
// pass writes.
uint64_t NewBytesOf(const CPackageIndex& index, const std::vector<std::string>& names);

// What the stage will do for one listed entry.
struct CEntryPlan {
  const CPackageEntryInfo* info = nullptr;
  uint64_t oldSize = 0;  // of the installed file; 0 when there is none
  bool inPlace = false;
  CInPlacePlan inPlacePlan;  // possible only for an archive entry that allows it
};

class CApplyPlanner {
 public:
  explicit CApplyPlanner(CApplyContext& context) : m_context(context) {}

  // Plans every entry: its installed size, and for an archive entry whether it can and
  // should be patched in place under the chosen method.
  std::vector<CEntryPlan> PlanEntries(const std::vector<const CPackageEntryInfo*>& entries);
  // The free space, and whether every file to replace (or create) can be put in place.
  // False, with trace lines and failed outcomes, when the run must not write anything.
  // `*order` is the order the space allows. Temporary files an earlier run left (of any
  // entry of the package) count as free space; with `removeLeftovers` they are deleted
  // once the run is sure to proceed.
  bool CheckSpaceAndFiles(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                          bool removeLeftovers);

 private:
  // Whether the entry can be patched in place, and at what cost.
  CInPlacePlan PlanEntryInPlace(const CPackageEntryInfo& info, uint64_t oldSize);
  // The order the free space allows: two passes when the install folder's volume holds
  // every new file at once, else one at a time. False, with a trace line, when not even
  // that fits. In automatic mode, entries whose rebuilt file would not fit go in place
  // when that needs less room.
  bool ChooseInstallOrder(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                          bool removeLeftovers);
  // Bytes held by temporary files (".temp_" names and their ".zip" copies) of the
  // package's entries; deletes them, with one trace line, when `remove`.
  uint64_t LeftoverBytes(bool remove);
  // Size of the file a whole-file entry unpacks (from its checksums, else from its zip's
  // directory in the package); 0 for other entries or when it cannot be told.
  uint64_t DeliveredSize(const CPackageEntryInfo& entry) const;
  // Size of the installed file `name`; 0 when there is none.
  uint64_t InstalledSize(const std::string& name);

  CApplyContext& m_context;
};
