// The batch: input collection and the worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/files.h"

// The run's file list, in the order it was collected: the folder each path
// was found in, and where the paths given as symbolic links led. The
// folder's identity, recorded when it was listed (for a path given on the
// command line, when the run first looked at it), is what each file is
// worked on in: a folder that is another one by then fails the file. The
// walk skips links, so only paths given as links have a target; the
// grouping below needs it (a link's rewrite target is the file it points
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
// examined); what was found is still appended.
bool collect_input(const std::string& word, file_list* files);

// True when the text after the last "." (or the whole path) is "PNG" or "png".
bool has_png_extension(const std::string& path);

// The file list in groups, as positions in the one list: group g holds the
// files at order[starts[g]] up to order[starts[g + 1] - 1], in list order.
// Groups come in the order of their first file.
struct batch_list {
    std::vector<size_t> order;
    std::vector<size_t> starts;  // where each group begins, then the end
    size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Files whose names coincide form one group and are never processed at the
// same time: a later file meets the earlier one's output as an existing
// file, so the result is the same on every run. A file's names are, by the
// folder's identity and the file name, its rewrite target (also when it is
// only read), and the names the run's options make it write or read, by its
// kind (a file is read by its content): for a PNG the options' outputs and
// the pair "-acombine" reads, for an SVGZ its "-svgz.png". A path given
// twice shares its group. Every other file is a group of its own, so a run
// whose outputs cannot coincide keeps the list's order.
batch_list group_by_outputs(const file_list& files, const user_flags& flags);

// One worker: takes one group at a time and processes its files in order,
// until the list is done.
void file_worker(const file_list& files, const batch_list& batch, std::atomic<unsigned long long>* next_group,
                 const user_flags& flags, std::atomic<unsigned int>* run_errors);

// The worker count T: the processors this process may run on, 1 when that
// cannot be told, at most 16.
uint8_t worker_count();

// The whole program after start-up: returns the exit status.
int run_varpi(int argc, const char* const* argv);

#ifdef VARPI_TEST_SEAMS
// Test builds only: called before each file worker is started with its
// number (0 for the first); it may throw what a failed thread start throws.
extern void (*test_worker_start)(unsigned index);
// Test builds only: the worker count when not 0, whatever the processors.
extern unsigned test_worker_count;
#endif
