#pragma once

// A self-contained patcher: a copy of a program that carries a package. The program's own
// bytes decide how it carries it:
//   * a Windows program (PE: "MZ" header): the package becomes its resource type "DAT",
//     identifier 136, language 1042, exactly as if the program had been built with it
//     (build/pe_resources.h); a package resource it carried is replaced;
//   * a Linux program (ELF: "\x7f" "ELF"): the package is appended and followed by the
//     trailer of platform/embedded_package.h; a package it carried is dropped, not stacked.
// Both are written the same way on every platform, so Linux makes Windows patchers and
// Windows makes Linux ones.

#include <string>

#include "platform/platform.h"

enum class EPatcherKind { kWindows, kLinux };

const char* PatcherKindName(EPatcherKind kind);  // "Windows", "Linux"

// Tells the kind of the program in `program`, or refuses a file that is neither.
CResult DetectPatcherKind(CReadableFile& program, EPatcherKind* kind);

// Writes the patcher to `out` (appended) from `program` and the whole of `package`.
CResult WritePatcher(CReadableFile& program, CReadableFile& package, CWritableFile& out,
                     EPatcherKind* kind);

// Writes the patcher to the file `outputPath` (created or truncated; removed again when the
// write fails). Messages name the file concerned.
CResult WritePatcherFile(CFileSystem& files, const std::string& programPath,
                         const std::string& packagePath, const std::string& outputPath,
                         EPatcherKind* kind);
