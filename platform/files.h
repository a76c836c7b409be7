// File checks of the per-file driver, on POSIX calls.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Size of a regular file. A folder or another non-regular entry reads 0 (a
// folder named "x.png" then fails the driver's size check); returns false
// when the path cannot be examined at all.
bool file_size(const char* path, uint64_t* size);

// True when a file exists at `path` (of any kind).
bool file_exists(const char* path);

// The write-access test: the file must exist, the process must be allowed to
// write it, and it must not be marked read-only (no write permission bit at
// all). The last rule keeps a read-only file untouched also for root, which
// the kernel would otherwise let write anything. Every rewrite goes through
// a temporary file beside the file, so its folder must also let the process
// create and rename files.
bool file_writable(const char* path);

// The file a write to `path` replaces: `path` itself, or the file a symbolic
// link at `path` points to (the link stays a link).
std::string write_target(const char* path);

// The folder part of a path: "." when it has none, "/" for a file at the root.
std::string folder_of(const std::string& path);

// The file name part of a path (after the last "/").
std::string file_name_of(const std::string& path);

}  // namespace platform
