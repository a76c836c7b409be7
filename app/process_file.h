// The per-file driver: one path of the batch from its checks to its output
// and its statistics.
#pragma once

#include <string>

#include "app/options.h"
#include "core/file_names.h"
#include "platform/files.h"

// 0 when the file was handled or skipped (another extension, an animated
// PNG); 1 when it failed a check, could not be decoded or an output of it
// could not be made or written, lack of memory included (the file is then
// not counted); or the file's nonzero status. `folder` is the identity its
// folder had when the file was listed: a folder that is another one by now
// (moved, or replaced by a link) fails the file, as does a null `folder`.
// A symbolic link at the name is followed only when the file was listed as
// one (`link`, a link given as a path), and only to where it led then; a
// link put there since, or led elsewhere, fails the file. A caller that
// processes many files passes `held`, the folder it keeps open from one file
// to the next: a file of the same folder as the one before takes it as it is
// once its path is seen to lead there still, rather than opening it again.
int process_file(const char* path, const platform::file_id* folder, const platform::link_target* link,
                 const user_flags& flags, platform::open_folder* held = nullptr);

// The same for a path whose folder and kind are taken as they are now.
int process_file(const char* path, const user_flags& flags);

