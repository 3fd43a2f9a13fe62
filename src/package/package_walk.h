#pragma once

// Reading a package with a cursor (see memory_stream.h): the entry count, an entry
// record, a block header. The passes of a run find each entry's record through the
// package index (package_index.h) and seek there; SkipEntryRest is the format's own way
// from one record to the next: read block 0 only and jump to block 0's offset +
// dataSize, which validation guarantees is the next record. Each call returns whether
// the cursor is still good.

#include <cstdint>
#include <istream>

#include "package/package_format.h"

bool ReadEntryCount(std::istream& in, uint32_t* count);
bool ReadEntryRecord(std::istream& in, PatchEntryRecord* record);
bool ReadBlockHeader(std::istream& in, PatchBlock* block);
// From just after `record`: reads block 0 into `*block` and moves to the next record.
bool SkipEntryRest(std::istream& in, const PatchEntryRecord& record, PatchBlock* block);
