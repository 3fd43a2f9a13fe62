/*
 * Builds an update package from an old and a new folder. Plan lists both folders, refuses unsafe,
 * overlong or case-clashing names, drops files whose bytes are unchanged and records files only
 * the old folder has. CEntryBuilder then makes one package entry per remaining file: a delta
 * against the old archive, a new archive cut into package blocks, or a single-member zip for any
 * other file. BuildPackage writes all entries to a '.partial' file, reads it back through the
 * client's checked loader, and only then replaces the output; on failure it deletes the temporary
 * and scratch files.
 */
#include "build/package_builder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "build/folder_list.h"
#include "package/package_writer.h"
#include "build/zip_writer.h"
#include "package/package_check.h"
#include "package/package_loader.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "base/path.h"
#include "verify/file_hash.h"

namespace {

// One new-folder file that needs an entry. hasOld means the old folder has the same relative path.
// size stays 0 when the new file cannot be opened or is empty, and it only feeds the progress
// totals.
struct CPlannedEntry {
  std::string relative;  // with '/', for local paths
  std::string name;      // with '\', as the package records it
  bool hasOld = false;
  bool isArchive = false;
  uint64_t size = 0;  // of the new file
};

// A local path, spelt with this system's separator alone.
std::string Join(const std::string& folder, const std::string& relative) {
  std::string local = relative;
  std::replace(local.begin(), local.end(), '/', NativeSeparator());
  // Example: folder "a" with relative "x/y" on a system whose separator is '\' gives "a\x\y". A
  // folder that is empty or already ends in a separator gets no extra separator.
  if (folder.empty() || IsPathSeparator(folder.back())) return folder + local;
  return folder + NativeSeparator() + local;
}

// Package names always use '\', whichever system builds the package, so "x/y" becomes "x\y".
std::string PackageName(const std::string& relative) {
  std::string name = relative;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

CResult Prefixed(const std::string& prefix, const CResult& r) {
  return r.WithContext(prefix);
}

// Whether two files hold the same bytes, read through bounded buffers.
CResult SameContent(CFileSystem& files, const std::string& a, const std::string& b, bool* same) {
  std::unique_ptr<CReadableFile> fa;
  std::unique_ptr<CReadableFile> fb;
  CResult r = files.OpenRead(a, &fa);
  if (!r.ok()) return r;
  r = files.OpenRead(b, &fb);
  if (!r.ok()) return r;
  const int64_t size = fa->Size();
  if (size < 0 || fb->Size() < 0) return CResult::Error(EError::kIo, a + ": cannot tell its size");
  *same = size == fb->Size();
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> ba(kChunk);
  std::vector<uint8_t> bb(kChunk);
  // The loop runs only while *same holds, so unequal sizes skip it and the first differing chunk
  // ends it. Example: a 2.5 MiB file is compared in chunks of 1 MiB, 1 MiB and 0.5 MiB.
  for (uint64_t at = 0; *same && at < static_cast<uint64_t>(size); at += kChunk) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kChunk, static_cast<uint64_t>(size) - at));
    // A short read counts as an error, not as end of data, because the size is already known.
    if (fa->ReadAt(at, ba.data(), want) != static_cast<int64_t>(want)) {
      return CResult::Error(EError::kIo, a + ": read error");
    }
    if (fb->ReadAt(at, bb.data(), want) != static_cast<int64_t>(want)) {
      return CResult::Error(EError::kIo, b + ": read error");
    }
    *same = std::memcmp(ba.data(), bb.data(), want) == 0;
  }
  return CResult::Ok();
}

CResult Plan(CFileSystem& files, const CBuildOptions& options, std::vector<CPlannedEntry>* plan,
             CBuildReport* report) {
  std::vector<std::string> oldFiles;
  std::vector<std::string> newFiles;
  std::string error;
  // Both lists come back sorted, which the binary searches below rely on.
  if (!ListFolderFiles(options.oldFolder, &oldFiles, &error)) return CResult::Error(EError::kNotFound, error);
  if (!ListFolderFiles(options.newFolder, &newFiles, &error)) return CResult::Error(EError::kNotFound, error);

  std::map<std::string, std::string> folded;  // canonical name -> name
  for (const std::string& relative : newFiles) {
    CPlannedEntry e;
    e.relative = relative;
    e.name = PackageName(relative);
    std::string why;
    if (e.name.size() >= kNameSize)
      return CResult::Error(EError::kInvalidArgument, e.name + ": name is longer than 1023 bytes");
    if (!IsSafeEntryName(e.name, &why)) return CResult::Error(EError::kInvalidArgument, e.name + ": " + why);
    // Names with the same CanonicalEntryName are refused. The map keeps the first name seen, so
    // the error can name both files.
    auto clash = folded.emplace(CanonicalEntryName(e.name), e.name);
    if (!clash.second) {
      return CResult::Error(EError::kInvalidArgument, e.name + ": differs from " + clash.first->second +
                                    " only in letter case, which the client cannot tell apart");
    }
    // A file that exists in both folders is compared byte by byte. Identical files only count as
    // unchanged and get no entry.
    e.hasOld = std::binary_search(oldFiles.begin(), oldFiles.end(), relative);
    if (options.progress != nullptr) options.progress->SetCurrent(e.name);
    e.isArchive = IsArchiveName(e.name);
    if (e.hasOld) {
      bool same = false;
      CResult r = SameContent(files, Join(options.oldFolder, relative),
                              Join(options.newFolder, relative), &same);
      if (!r.ok()) return r;
      if (same) {
        ++report->unchanged;
        continue;
      }
    }
    std::unique_ptr<CReadableFile> newFile;
    // A failed open here is not an error: size stays 0, and Build opens the file again and reports
    // the failure there.
    if (files.OpenRead(Join(options.newFolder, relative), &newFile).ok() && newFile->Size() > 0) {
      e.size = static_cast<uint64_t>(newFile->Size());
    }
    plan->push_back(std::move(e));
  }
  // Files only in the old folder are listed in the report but get no entry.
  for (const std::string& relative : oldFiles) {
    if (!std::binary_search(newFiles.begin(), newFiles.end(), relative)) {
      report->oldOnly.push_back(PackageName(relative));
    }
  }
  return CResult::Ok();
}

// Turns one planned entry into a CPackageEntrySpec and hands it to the writer, together with the
// readable source its package blocks are copied from. That source is the new archive itself for
// archives, or the scratch zip written for a plain file.
class CEntryBuilder {
 public:
  CEntryBuilder(CFileSystem& files, CBuildDigests& digests, const CBuildOptions& options,
                CPackageWriter& writer, const std::string& scratchZip, CBuildReport* report)
      : m_files(files),
        m_digests(digests),
        m_options(options),
        m_writer(writer),
        m_scratchZip(scratchZip),
        m_report(report) {}

  CResult Build(const CPlannedEntry& e) {
    const std::string newPath = Join(m_options.newFolder, e.relative);
    CBuiltEntry built;
    built.name = e.name;
    CPackageEntrySpec spec;
    spec.name = e.name;
    spec.namesUtf8 = true;  // names come from the file system in UTF-8, on every system
    std::unique_ptr<CReadableFile> source;
    CResult r;
    if (e.isArchive) {
      r = m_files.OpenRead(newPath, &source);
      if (!r.ok()) return r;
      spec.newDigest = m_digests.ArchiveDigest(newPath);
      // An empty digest is how CBuildDigests reports failure, so it stops the build.
      if (spec.newDigest.empty())
        return CResult::Error(EError::kIo, newPath + ": cannot take its index digest");
      if (e.hasOld) {
        r = DeltaBlocks(e, *source, &spec, &built);
      } else {
        built.kind = CBuiltEntry::EKind::kNewArchive;
        r = WholeArchiveBlocks(*source, &spec.blocks);
      }
      if (!r.ok()) return r;
      // The whole new archive, for the check of what the patcher assembles.
      r = HashReadableFile(*source, &spec.newFileSize, &spec.contentHash);
      if (!r.ok()) return r.WithContext(newPath);
      spec.hasNewFile = true;
    } else {
      built.kind = CBuiltEntry::EKind::kWholeFile;
      // The file as the patcher extracts it from the zip archive.
      r = HashFileAt(m_files, newPath, &spec.newFileSize, &spec.contentHash);
      if (!r.ok()) return r;
      spec.hasNewFile = true;
      // For a plain file, oldDigest receives the MD5 of the new file.
      spec.oldDigest = m_digests.ContentDigest(newPath);
      if (spec.oldDigest.empty()) return CResult::Error(EError::kIo, newPath + ": cannot take its MD5");
      r = WriteSingleMemberZip(m_files, newPath, e.name, m_scratchZip);
      if (!r.ok()) return r;
      r = m_files.OpenRead(m_scratchZip, &source);
      if (!r.ok()) return r;
      const int64_t zipSize = source->Size();
      if (zipSize < 0 || static_cast<uint64_t>(zipSize) > 0xFFFFFFFFull) {
        return CResult::Error(EError::kTooLarge, newPath + ": its zip archive is too large for one block");
      }
      // A plain file is one package block covering the whole scratch zip from offset 0, so the
      // zip's size must fit the block's 32-bit size.
      spec.blocks.push_back(CDeltaBlock{true, 0, static_cast<uint32_t>(zipSize)});
    }
    built.blockCount = spec.blocks.size();
    // dataSize counts only bytes the package carries. For archives, newFileSize adds up every
    // block, local or package, so it equals the archive's size only when the blocks cover it
    // exactly.
    for (const CDeltaBlock& b : spec.blocks) {
      if (b.fromPackage) built.dataSize += b.size;
      if (!e.isArchive) continue;
      built.newFileSize += b.size;
    }
    if (!e.isArchive) built.newFileSize = spec.newFileSize;
    // This check can fail only for archives, because the line above sets plain files equal. It
    // compares the block total with the size measured later while hashing. Example: blocks adding
    // up to 1000 bytes against a hash over 1004 bytes mean the file changed in between.
    if (built.newFileSize != spec.newFileSize) {
      return CResult::Error(EError::kIo, newPath + ": changed while the package was built");
    }
    r = m_writer.Add(spec, *source);
    // The source is closed before the scratch zip is deleted. The zip is deleted whether or not
    // Add succeeded, so the next plain file can reuse the same path.
    source.reset();
    if (!e.isArchive) m_files.Delete(m_scratchZip);
    if (!r.ok()) return r;
    m_report->entries.push_back(built);
    return CResult::Ok();
  }

 private:
  CResult DeltaBlocks(const CPlannedEntry& e, CReadableFile& newFile, CPackageEntrySpec* spec,
                      CBuiltEntry* built) {
    const std::string oldPath = Join(m_options.oldFolder, e.relative);
    built->kind = CBuiltEntry::EKind::kArchiveDelta;
    spec->oldDigest = m_digests.ArchiveDigest(oldPath);
    if (spec->oldDigest.empty())
      return CResult::Error(EError::kIo, oldPath + ": cannot take its index digest");
    // Equal digests for differing archives only add a warning; the entry is still built.
    if (spec->oldDigest == spec->newDigest) {
      m_report->warnings.push_back(
          e.name +
          ": the old and new archives differ but have the same index digest, so the "
          "client cannot tell the patched archive from the old one");
    }
    std::unique_ptr<CReadableFile> oldFile;
    CResult r = m_files.OpenRead(oldPath, &oldFile);
    if (!r.ok()) return r;
    CDeltaStats stats;
    CDeltaOptions delta = m_options.delta;
    // EncodeDelta stores its scan position in the progress object's bytesCurrent, which
    // BuildPackage resets to 0 before and after each entry.
    if (m_options.progress != nullptr) delta.scanned = &m_options.progress->bytesCurrent;
    r = EncodeDelta(*oldFile, newFile, delta, &spec->blocks, &stats);
    // Read errors from the encoder are returned with the entry name as context.
    if (!r.ok()) return Prefixed(e.name, r);
    built->copiedBytes = stats.copiedBytes;
    return CResult::Ok();
  }

  // Header block, then the rest of the archive in package blocks of bounded size.
  CResult WholeArchiveBlocks(CReadableFile& newFile, std::vector<CDeltaBlock>* blocks) {
    const int64_t size = newFile.Size();
    if (size < 0) return CResult::Error(EError::kIo, "cannot tell the size of a new archive");
    const uint64_t total = static_cast<uint64_t>(size);
    // An archive shorter than headerSize becomes one header block of its whole size. Example: a 40
    // MiB archive with a 32-byte header and 16 MiB blocks gives 32 bytes at 0, then 16 MiB, 16
    // MiB, and 8 MiB minus 32 bytes.
    const uint64_t header = std::min<uint64_t>(m_options.delta.headerSize, total);
    blocks->push_back(CDeltaBlock{true, 0, static_cast<uint32_t>(header)});
    for (uint64_t at = header; at < total;) {
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(total - at, m_options.delta.maxBlockSize));
      blocks->push_back(CDeltaBlock{true, at, n});
      at += n;
    }
    // Two blocks at least, or the client would take it for a plain file.
    if (blocks->size() < 2) blocks->push_back(CDeltaBlock{false, 0, 0});
    return CResult::Ok();
  }

  CFileSystem& m_files;
  CBuildDigests& m_digests;
  const CBuildOptions& m_options;
  CPackageWriter& m_writer;
  std::string m_scratchZip;
  CBuildReport* m_report;
};

// Maps the written package and runs the same validation the client runs before use.
CResult ValidateWritten(const std::string& path) {
  std::unique_ptr<CPackageSource> source = NewFilePackageSource(path);
  // The checksums are checked too: what was written is read back, so a source file that
  // changed between its hashing and its copy, or a write the disk got wrong, shows here.
  CLoadedPackage loaded;
  const CResult checked = LoadCheckedPackage(*source, &loaded);
  // A corrupt result means the package as written is wrong and is reported as an invalid argument
  // with the loader's message. Any other failure is reported as an I/O error.
  if (checked.kind() == EError::kCorrupt) {
    return CResult::Error(EError::kInvalidArgument, path + ": " + checked.message());
  }
  if (!checked.ok()) {
    return CResult::Error(EError::kIo, path + ": cannot read the written package back");
  }
  return CResult::Ok();
}

}  // namespace

const char* KindName(CBuiltEntry::EKind kind) {
  switch (kind) {
    case CBuiltEntry::EKind::kArchiveDelta:
      return "archive delta";
    case CBuiltEntry::EKind::kNewArchive:
      return "new archive";
    case CBuiltEntry::EKind::kWholeFile:
      return "whole file";
  }
  // Reached only for a value outside the three kinds.
  return "?";
}

CResult BuildPackage(CFileSystem& files, CBuildDigests& digests, const CBuildOptions& options,
                     CBuildReport* report) {
  *report = CBuildReport();
  std::vector<CPlannedEntry> plan;
  CResult r = Plan(files, options, &plan, report);
  if (!r.ok()) return r;

  // Writing goes to '<output>.partial', so an existing output is replaced only after the new
  // package has been closed and validated.
  const std::string temporary = options.output + ".partial";
  const std::string scratchZip = options.output + ".member.zip";
  CPackageWriter writer(files);
  // If Open fails, r stays failed, the loop below never runs, and the cleanup path deletes the
  // temporary.
  r = writer.Open(temporary, static_cast<uint32_t>(plan.size()));
  CEntryBuilder builder(files, digests, options, writer, scratchZip, report);
  CBuildProgress* progress = options.progress;
  if (progress != nullptr) {
    uint64_t bytes = 0;
    // The progress totals use the planned sizes, which are 0 for files that could not be opened
    // during planning.
    for (const CPlannedEntry& e : plan) bytes += e.size;
    progress->filesTotal = plan.size();
    progress->bytesTotal = bytes;
    progress->planned = true;
  }
  // The first entry that fails stops the loop, and its error becomes the build's result.
  for (size_t i = 0; r.ok() && i < plan.size(); ++i) {
    if (progress != nullptr) {
      progress->SetCurrent(plan[i].name);
      progress->bytesCurrent = 0;
    }
    r = builder.Build(plan[i]);
    if (progress != nullptr) {
      progress->bytesCurrent = 0;
      progress->bytesDone += plan[i].size;
      ++progress->filesDone;
    }
  }
  if (progress != nullptr) progress->SetCurrent("checking the package");
  if (r.ok()) {
    r = writer.Close();
  } else {
    // After an earlier failure Close is still called, but its result is dropped so the first error
    // is the one kept.
    writer.Close();
  }
  if (r.ok()) r = ValidateWritten(temporary);
  if (r.ok()) r = files.Replace(temporary, options.output);
  if (!r.ok()) {
    // On any failure, both the temporary package and the scratch zip are deleted before the error
    // is returned.
    files.Delete(temporary);
    files.Delete(scratchZip);
    return r;
  }
  // The package size is taken from the writer after Close and after the temporary has replaced the
  // output.
  report->packageSize = writer.size();
  return CResult::Ok();
}
