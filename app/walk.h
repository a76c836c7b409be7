// Input collection: the run's list of files, from the paths of the command
// line and the walks of the folders among them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"

// The run's file list, in the order it was collected: the folder each path
// was found in, and where the paths given as symbolic links led. The
// folder's identity, recorded when it was listed (for a path given on the
// command line, when the run first looked at it), is what each file is
// worked on in: a folder that is another one by then fails the file. The
// walk skips links, so only paths given as links have a target; the
// batch's grouping needs it (a link's rewrite target is the file it points
// to).
struct file_list {
    std::vector<std::string> paths;
    std::vector<uint32_t> folders;  // each path's folder, in folder_ids
    // Device and inode of every folder; all-ones for a folder the run could
    // not examine.
    std::vector<platform::file_id> folder_ids;
    // For each path given as a symbolic link (by its position): where it led
    // when the run first looked at it. Only such a link is ever followed.
    std::map<size_t, platform::link_target> link_targets;

    uint32_t add_folder(const platform::file_id& id);
    void add(std::string path, uint32_t folder);
    // The target a link at `position` was listed with; null for a file
    // that was not listed as a link.
    const platform::link_target* link_at(size_t position) const;
};

// Appends the files named by one input word to `files`: a regular file
// itself, a folder every entry of its recursive walk (folders included).
// Returns false when the path is neither, or when the walk could not be
// completed (a folder that cannot be read, an entry that cannot be
// examined); what was found is still appended. Each such path is named on
// standard error with the reason, "varpi: PATH: REASON". The walk holds a
// few folder descriptors, however deep the tree.
bool collect_input(const std::string& word, file_list* files);
