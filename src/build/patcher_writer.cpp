#include "build/patcher_writer.h"

#include <cstring>
#include <memory>

#include "build/pe_resources.h"
#include "platform/embedded_package.h"

namespace {

CResult CopyRange(CWritableFile& out, CReadableFile& in, uint64_t offset, uint64_t size) {
  uint64_t copied = 0;
  CResult r = out.AppendFrom(in, offset, size, &copied);
  if (!r.ok()) return r;
  if (copied != size) return CResult::Error(EError::kIo, "a file ended early");
  return CResult::Ok();
}

// The size of a Linux program without a package it may already carry.
CResult ProgramSize(CReadableFile& program, uint64_t* size) {
  const int64_t fileSize = program.Size();
  if (fileSize < 0) return CResult::Error(EError::kIo, "cannot tell the program's size");
  *size = static_cast<uint64_t>(fileSize);
  uint8_t trailer[kEmbeddedTrailerSize];
  if (*size < sizeof trailer) return CResult::Ok();
  if (program.ReadAt(*size - sizeof trailer, trailer, sizeof trailer) !=
      static_cast<int64_t>(sizeof trailer)) {
    return CResult::Error(EError::kIo, "read error");
  }
  uint64_t packageOffset = 0;
  uint64_t packageSize = 0;
  if (DecodeEmbeddedTrailer(trailer, *size, &packageOffset, &packageSize)) *size = packageOffset;
  return CResult::Ok();
}

CResult WriteLinuxPatcher(CReadableFile& program, CReadableFile& package, CWritableFile& out) {
  uint64_t programSize = 0;
  CResult r = ProgramSize(program, &programSize);
  if (!r.ok()) return r;
  const int64_t packageSize = package.Size();
  if (packageSize < 0) return CResult::Error(EError::kIo, "cannot tell the package's size");
  r = CopyRange(out, program, 0, programSize);
  if (r.ok()) r = CopyRange(out, package, 0, static_cast<uint64_t>(packageSize));
  uint8_t trailer[kEmbeddedTrailerSize];
  EncodeEmbeddedTrailer(trailer, static_cast<uint64_t>(packageSize));
  if (r.ok()) r = out.Append(trailer, sizeof trailer);
  return r;
}

}  // namespace

const char* PatcherKindName(EPatcherKind kind) {
  return kind == EPatcherKind::kWindows ? "Windows" : "Linux";
}

CResult DetectPatcherKind(CReadableFile& program, EPatcherKind* kind) {
  uint8_t head[4] = {};
  const int64_t n = program.ReadAt(0, head, sizeof head);
  if (n < 0) return CResult::Error(EError::kIo, "read error");
  if (LooksLikePeProgram(head, static_cast<size_t>(n))) {
    *kind = EPatcherKind::kWindows;
    return CResult::Ok();
  }
  if (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
    *kind = EPatcherKind::kLinux;
    return CResult::Ok();
  }
  return CResult::Error(EError::kInvalidArgument,
                        "neither a Windows program (PE) nor a Linux program (ELF)");
}

CResult WritePatcher(CReadableFile& program, CReadableFile& package, CWritableFile& out,
                     EPatcherKind* kind) {
  CResult r = DetectPatcherKind(program, kind);
  if (!r.ok()) return r;
  if (*kind == EPatcherKind::kWindows) return WritePeWithPackage(program, package, out);
  return WriteLinuxPatcher(program, package, out);
}

CResult WritePatcherFile(CFileSystem& files, const std::string& programPath,
                         const std::string& packagePath, const std::string& outputPath,
                         EPatcherKind* kind) {
  std::unique_ptr<CReadableFile> program;
  std::unique_ptr<CReadableFile> package;
  CResult r = files.OpenRead(programPath, &program);
  if (!r.ok()) return r;
  r = files.OpenRead(packagePath, &package);
  if (!r.ok()) return r;
  r = DetectPatcherKind(*program, kind);
  if (!r.ok()) return r.WithContext(programPath);
  std::unique_ptr<CWritableFile> out;
  r = files.OpenWrite(outputPath, &out);
  if (!r.ok()) return r;
  r = WritePatcher(*program, *package, *out, kind);
  if (!r.ok()) r = r.WithContext(programPath);
  if (r.ok()) {
    r = out->Sync();
    if (!r.ok()) r = r.WithContext(outputPath);
  }
  const CResult closed = out->Close();
  if (r.ok() && !closed.ok()) r = closed.WithContext(outputPath);
  if (!r.ok()) files.Delete(outputPath);
  return r;
}
