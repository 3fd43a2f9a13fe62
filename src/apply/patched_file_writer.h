#pragma once

// The apply stage's writer: assembles the new file of one entry under its temporary name
// from the entry's blocks (package blocks and stretches of the installed file), hashing
// every byte on its way to the file so that the new file is verified whole before it can
// be installed.
//
// Memory stays flat whatever the block sizes: package blocks are written straight from
// the package memory in bounded writes, local blocks are copied from the installed file
// by the platform (in the kernel on Linux) in bounded stretches, and zero fill comes from
// a static buffer. Between two bounded writes the stop request is looked at, so a stop
// never waits for a whole large block.

#include <string>

#include "apply/apply_context.h"

class CPatchedFileWriter {
 public:
  explicit CPatchedFileWriter(CApplyContext& context) : m_context(context) {}

  // First pass for one entry: reads its record into `entry` through the entry cursor,
  // sets the status "Patch <name> ", opens the installed file, writes the temporary file
  // and closes the installed file again. A complete file that took zeros for bytes the
  // installed file lacks is discarded. True when the temporary file is complete.
  bool WriteEntry(const CPackageEntryInfo& info);

  // Writes the new file of the entry in `entry` to `temporaryPath`, block by block:
  // package blocks through the data cursor, local blocks through the old-file reader.
  // Before: the entry cursor stands at the entry's first block header and the old-file
  // reader was opened for the entry. After: the entry cursor stands after the block
  // table, the data cursor at the end of the entry's data area and `block` holds the
  // last header; every package block's size was added to the progress, whether or not
  // the file could be written. True when the file was written completely, flushed and
  // closed and, when the entry carries the new file's size and content hash, the bytes
  // written (hashed on their way to the file) match them; otherwise one trace line says
  // why and no file is left. A stop request ends the write at the next block or chunk
  // (and no file is created once it is set).
  bool WritePatchedFile(const std::string& temporaryPath);

 private:
  CApplyContext& m_context;
};
