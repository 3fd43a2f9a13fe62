#pragma once

// Knobs of the POSIX file system that only tests turn.

// Whether the view CFileSystem::Confine gives reaches a folder below its own with one
// openat2 call (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), where the kernel has it, or by
// opening one component at a time with O_NOFOLLOW, as it does where the kernel has no
// openat2. Both refuse a link on the way; the default is openat2.
void PosixResolveWithOpenat2(bool use);
