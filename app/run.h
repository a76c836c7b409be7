// The batch: input collection and the worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

// Appends the files named by one input word to `files`: a regular file
// itself, a folder every entry of its recursive walk (folders included).
// Returns false when the path is neither, or when the walk could not be
// completed (a folder that cannot be read, an entry that cannot be
// examined); what was found is still appended.
bool collect_input(const std::string& word, std::vector<std::string>* files);

// True when the text after the last "." (or the whole path) is "PNG" or "png".
bool has_png_extension(const std::string& path);

// The file list in groups: files whose output names coincide (one's
// rewritten input or any name of its list of outputs is another's, by the
// folder's identity and the file name; a path given twice included) form
// one group, in list order, and are never processed at the same time: a
// later file meets the earlier one's output as an existing file, so the
// result is the same on every run. Every other file is a group of its own.
// Groups come in the order of their first file.
using batch_list = std::vector<std::vector<std::string>>;
batch_list group_by_outputs(const std::vector<std::string>& files);

// One worker: takes one group at a time and processes its files in order,
// until the list is done.
void file_worker(const batch_list& batch, std::atomic<unsigned long long>* next_file_index, const user_flags& flags,
                 std::atomic<unsigned int>* run_errors);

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
