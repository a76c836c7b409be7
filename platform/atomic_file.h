// The one way this program replaces or creates an output file.
//
// The bytes go to a temporary file in the target's folder (platform/
// temp_files.h), readable by its owner only, which is flushed to disk, given
// its final permissions and then renamed over the target. A crash, a kill or
// a full disk at any moment leaves either the old file or the new one,
// whole; a termination signal also removes the temporary file. An existing
// target keeps its permission bits (and, where allowed, its owner); a new
// one gets the usual permissions of a new file (0666 less the umask).
#pragma once

#include <cstddef>

namespace platform {

// Returns true when `path` now holds exactly `size` bytes from `data`. On
// failure the target is left as it was and no temporary file remains.
bool write_file_atomic(const char* path, const unsigned char* data, size_t size);

// The number of writes that failed on the calling thread so far. The
// per-file driver compares it before and after a file: every stage writes
// through write_file_atomic on the file's own thread, so a failed output of
// any stage shows here.
unsigned long failed_writes_on_this_thread();

}  // namespace platform
