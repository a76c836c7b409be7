// The one way this program replaces or creates an output file.
//
// The bytes go to a temporary file in the target's folder, which is flushed
// to disk and then renamed over the target. A crash, a kill or a full disk at
// any moment leaves either the old file or the new one, whole. An existing
// target keeps its permission bits (and, where allowed, its owner); a new one
// gets the usual permissions of a new file (0666 less the umask).
#pragma once

#include <cstddef>

namespace platform {

// Returns true when `path` now holds exactly `size` bytes from `data`. On
// failure the target is left as it was and no temporary file remains.
bool write_file_atomic(const char* path, const unsigned char* data, size_t size);

}  // namespace platform
