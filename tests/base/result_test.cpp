/*
 * CResult holds success or an error kind, an OS code and a message. PosixError builds one from a
 * path and an errno, mapping the errno to a portable EError kind. WithContext puts text before the
 * message and keeps both kind and code.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/posix/posix_error.h"

TEST(Result, OkHasNoKindAndAnErrorAlwaysHasOne) {
  EXPECT_TRUE(CResult::Ok().ok());
  EXPECT_EQ(CResult::Ok().kind(), EError::kNone);
  // A failure can never read as success, even when built with the "none" kind.
  EXPECT_FALSE(CResult::Error(EError::kNone, "x").ok());
}

TEST(Result, ContextIsPrefixedAndKindAndCodeKept) {
  const CResult r = PosixError("a.pkg", ENOSPC).WithContext("cannot write");
  EXPECT_TRUE(r.IsNoSpace());
  EXPECT_EQ(r.osCode(), ENOSPC);
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the context, then the path: "cannot write: a.pkg: ".
  EXPECT_EQ(r.message().rfind("cannot write: a.pkg: ", 0), 0u) << r.message();
}

TEST(Result, PosixErrorsMapToPortableKinds) {
  const struct {
    int err;
    EError kind;
  } rows[] = {
      {ENOENT, EError::kNotFound},  {ENOTDIR, EError::kNotFound},
      {EACCES, EError::kAccessDenied}, {EROFS, EError::kAccessDenied},
      {ENOSPC, EError::kNoSpace},   {EDQUOT, EError::kNoSpace},
      {EBUSY, EError::kBusy},       {EWOULDBLOCK, EError::kBusy},
      {EEXIST, EError::kExists},    {EISDIR, EError::kIsFolder},
      {EIO, EError::kIo},           {EINVAL, EError::kInvalidArgument},
      {EFBIG, EError::kTooLarge},   {EXDEV, EError::kUnsupported},
      {ECHILD, EError::kOther},
  };
  // Each row checks the mapped kind and that the raw errno survives in osCode; ECHILD has no kind
  // of its own and falls to kOther.
  for (const auto& row : rows) {
    const CResult r = PosixError("f", row.err);
    EXPECT_EQ(r.kind(), row.kind) << "errno " << row.err << " -> " << ErrorKindName(r.kind());
    EXPECT_EQ(r.osCode(), row.err);
  }
}
