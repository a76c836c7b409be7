// The batch: input collection and the worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/walk.h"
#include "platform/files.h"

// True when the text after the last "." (or the whole path) is "PNG" or "png".
bool has_png_extension(const std::string& path);

// The file list in groups, as positions in the one list: group g holds the
// files at order[starts[g]] up to order[starts[g + 1] - 1], in list order.
// Groups come in the order of their first file. The files left out are in
// no group: they are not processed.
struct batch_list {
    std::vector<size_t> order;
    std::vector<size_t> starts;    // where each group begins, then the end
    std::vector<size_t> left_out;  // in list order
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
//
// A file whose rewrite target is a name that another listed file writes or
// reads by these rules (an SVGZ's "-svgz.png", the "-aextract" pair, the
// pair "-acombine" reads) is that file's output or input, and is left out:
// processed on its own too, it would be changed before or after the other
// file reads it, or optimised and then written again, and the outcome would
// hang on the list's order. Whether the other file is itself processed
// does not matter. A name that a file writes or reads and another name
// that differ only in case are one name where the folder takes them for
// one (it folds case, and both lead to one file that has no other name).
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
