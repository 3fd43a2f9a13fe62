/*
 * FolderPart, FileNamePart and ExtensionOf split a path on either '\' or '/' and treat a drive
 * prefix such as "C:" as folder. The extension starts at the file name's last dot, so a dot in a
 * folder name is ignored.
 */
#include "base/path.h"

#include <gtest/gtest.h>

TEST(Path, SplitsOnBothSeparatorsAndADrivePrefix) {
  struct Case {
    const char* path;
    const char* folder;
    const char* file;
    const char* extension;
  } cases[] = {
      {"char1.pkg", "", "char1.pkg", ".pkg"},
      {"data\\x.pkg", "data\\", "x.pkg", ".pkg"},
      {"data/sub/x.PKG", "data/sub/", "x.PKG", ".PKG"},
      {"C:\\Games\\a.b.c", "C:\\Games\\", "a.b.c", ".c"},
      {"C:name.exe", "C:", "name.exe", ".exe"},
      {"noext", "", "noext", ""},
      {"dir.d\\noext", "dir.d\\", "noext", ""},
      {".temp_noext", "", ".temp_noext", ".temp_noext"},
      {"dir\\.temp_x.pkg", "dir\\", ".temp_x.pkg", ".pkg"},
      {"trailing.", "", "trailing.", "."},
  };
  // ".temp_noext" has its only dot first, so the whole name counts as the extension; "trailing."
  // gives just ".".
  for (const Case& c : cases) {
    EXPECT_EQ(FolderPart(c.path), c.folder) << c.path;
    EXPECT_EQ(FileNamePart(c.path), c.file) << c.path;
    EXPECT_EQ(ExtensionOf(c.path), c.extension) << c.path;
  }
}
