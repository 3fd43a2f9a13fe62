#pragma once

// Finds the package a program file carries, from the file's bytes alone, and tells a
// program that carries none from one whose package is damaged or cut short.
//
// Linux (ELF): the program's own image ends where its headers, segments and sections
// end; a carried package follows it directly and is closed by the 16-byte trailer of
// package/embedded_package.h. Bytes after the image without a matching trailer are a
// damaged or truncated package, never "no package".
// Windows (PE): the package is the resource "DAT" 136 (any language); resources that
// cannot be read make the program damaged.

#include <cstdint>
#include <string>

struct CCarriedPackage {
  enum class EState {
    kNotAProgram,  // neither ELF nor PE: the file may be a package itself
    kNone,         // a program with nothing after its image
    kCarried,      // offset and size locate the package in the file
    kDamaged,      // something follows the program but it is no intact package; see problem
  };
  EState state = EState::kNotAProgram;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string problem;
};

CCarriedPackage FindCarriedPackage(const uint8_t* file, uint64_t size);

// Where the image of an ELF program ends (the furthest byte any header, segment or section
// covers); 0 when `file` is no readable ELF image. More than `size` when the file is cut
// short (its section header table, which comes last, lies past the end).
uint64_t ElfImageEnd(const uint8_t* file, uint64_t size);
