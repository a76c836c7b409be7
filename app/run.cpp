#include "app/run.h"

#include <boost/filesystem.hpp>
#include <cstdio>
#include <map>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/process_file.h"
#include "app/report.h"
#include "core/file_names.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace fs = boost::filesystem;

#ifdef VARPI_TEST_SEAMS
void (*test_worker_start)(unsigned index) = nullptr;
unsigned test_worker_count = 0;
#endif

bool collect_input(const std::string& word, std::vector<std::string>* files) {
    boost::system::error_code ec;
    fs::file_status st = fs::status(word, ec);
    if (fs::is_regular_file(st)) {
        files->push_back(word);
        return true;
    }
    if (!fs::is_directory(st)) return false;

    // Depth first, a folder's own entry before what it holds; symbolic links
    // to folders are listed but not followed. A folder that cannot be read
    // (opened or listed to its end) is skipped and the walk goes on with
    // the rest; the run then ends with status 1. So is an entry that cannot
    // be examined (its path past the system's length limit, say): it may be
    // a folder, and what it holds cannot be reached. One that is gone by now
    // is listed as it was found.
    bool whole = true;
    std::vector<fs::directory_iterator> open_folders;
    fs::directory_iterator top(word, ec);
    if (ec) return false;
    open_folders.push_back(top);
    const fs::directory_iterator end;
    while (!open_folders.empty()) {
        fs::directory_iterator& it = open_folders.back();
        if (it == end) {
            open_folders.pop_back();
            continue;
        }
        const fs::path entry = it->path();
        boost::system::error_code status_ec;
        const fs::file_status entry_status = it->symlink_status(status_ec);
        if (entry_status.type() != fs::status_error) {
            files->push_back(entry.string());
        } else {
            whole = false;
        }
        const bool folder = fs::is_directory(entry_status);
        it.increment(ec);
        if (ec) {
            whole = false;
            it = end;  // the rest of this folder cannot be listed
        }
        if (folder) {
            fs::directory_iterator inner(entry, ec);
            if (ec) {
                whole = false;
            } else {
                open_folders.push_back(inner);
            }
        }
    }
    return whole;
}

bool has_png_extension(const std::string& path) {
    size_t dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    return ext == "PNG" || ext == "png";
}

namespace {

// A name as the file system knows it: the device and inode of its folder
// and its last part, so that every spelling of one path ("a.png",
// "./a.png", "sub/../a.png", a path through a link to the folder) gives one
// key. A name whose folder cannot be examined keeps its spelling.
using name_key = std::tuple<uint64_t, uint64_t, std::string>;

class name_keys {
public:
    name_key of(const std::string& name) {
        const std::string folder = platform::folder_of(name);
        auto it = folders_.find(folder);
        if (it == folders_.end()) {
            platform::file_id id;
            const bool known = platform::identify_file(folder.c_str(), &id);
            it = folders_.emplace(folder, std::make_pair(known, id)).first;
        }
        if (!it->second.first) return {0, 0, name};
        return {it->second.second.device, it->second.second.inode, platform::file_name_of(name)};
    }

private:
    std::map<std::string, std::pair<bool, platform::file_id>> folders_;
};

// Union-find over list positions; each set is named by its first position.
size_t group_root(std::vector<size_t>& parent, size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

batch_list group_by_outputs(const std::vector<std::string>& files) {
    std::vector<size_t> parent(files.size());
    std::iota(parent.begin(), parent.end(), size_t{0});
    // The first list position that may write each name.
    std::map<name_key, size_t> writer;
    name_keys keys;
    for (size_t i = 0; i < files.size(); ++i) {
        const file_names names = make_file_names(files[i]);
        if (!is_processed(names)) continue;  // writes nothing
        std::vector<name_key> written = {keys.of(platform::write_target(files[i].c_str()))};
        for (const std::string* name : names.outputs()) written.push_back(keys.of(*name));
        for (const name_key& key : written) {
            const auto [it, first] = writer.emplace(key, i);
            if (first) continue;
            // The earlier file's group takes this one in: roots are first
            // positions, and the smaller one stays the root.
            const size_t a = group_root(parent, it->second), b = group_root(parent, i);
            if (a != b) parent[a > b ? a : b] = a < b ? a : b;
        }
    }
    batch_list batch;
    std::vector<size_t> group_of(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const size_t root = group_root(parent, i);
        if (root == i) {
            group_of[i] = batch.size();
            batch.emplace_back();
        }
        batch[group_of[root]].push_back(files[i]);
    }
    return batch;
}

void file_worker(const batch_list& batch, std::atomic<unsigned long long>* next_file_index, const user_flags& flags,
                 std::atomic<unsigned int>* run_errors) {
    for (;;) {
        unsigned long long i = next_file_index->fetch_add(1);
        if (i >= batch.size()) return;
        for (const std::string& file : batch[i]) {
            int r = process_file(file.c_str(), flags);
            run_errors->fetch_or(static_cast<unsigned int>(r));
        }
    }
}

uint8_t worker_count() {
#ifdef VARPI_TEST_SEAMS
    if (test_worker_count != 0) return static_cast<uint8_t>(test_worker_count);
#endif
    unsigned t = platform::usable_processors();
    if (t == 0) t = 1;
    if (t > 16) t = 16;
    return static_cast<uint8_t>(t);
}

int run_varpi(int argc, const char* const* argv) {
    const double start = platform::monotonic_seconds();
    run_report& report = the_report();
    const uint8_t threads = worker_count();
    user_flags flags = default_user_flags(threads);

    if (argc <= 1) {
        // A terminal user is always in a shell, so the help text needs no
        // wait for a key before the program ends.
        print_help(stdout);
        title_to_program_name();
        return 0;
    }

    command_line cl = parse_command_line(argc, argv, &flags);
    if (cl.incorrect) {
        report.cmdline_error = true;
        print_summary();
        return 2;
    }

    std::atomic<unsigned int> run_errors{0};
    std::vector<std::string> files;
    for (int pos : cl.input_words) {
        if (!collect_input(argv[pos], &files)) run_errors = 1;
    }
    for (const std::string& f : files) {
        if (has_png_extension(f)) ++report.queued_png_count;
    }
    if (run_errors == 0) title_to_program_name();

    // An interrupted run removes the temporary files it is writing. The
    // workers (and every thread they start) keep the termination signals
    // blocked, so the handler runs here, on the thread that only waits for
    // them (unless no worker could be started; see below).
    platform::remove_temp_files_on_termination();
    platform::fail_writes_past_file_size_limit();
    // Files whose outputs coincide go to one worker, in list order.
    const batch_list batch = group_by_outputs(files);
    std::atomic<unsigned long long> next_file_index{0};
    std::vector<std::thread> workers;
    workers.reserve(flags.worker_threads);
    const sigset_t old_mask = platform::block_termination_signals();
    for (unsigned t = 0; t < flags.worker_threads; ++t) {
        // A worker the system cannot start (no thread, or no memory for
        // one) is not needed: the workers already running share the list.
        try {
#ifdef VARPI_TEST_SEAMS
            if (test_worker_start) test_worker_start(t);
#endif
            workers.emplace_back(file_worker, batch, &next_file_index, flags, &run_errors);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    platform::restore_signal_mask(old_mask);
    // Without a single worker this thread works through the list itself,
    // with the signals unblocked so that an interrupt still ends the run.
    // The handler may then run in the middle of one of its writes; the
    // remover does not wait for a file its own thread is creating, so it
    // cannot hang there.
    if (workers.empty()) file_worker(batch, &next_file_index, flags, &run_errors);
    for (std::thread& w : workers) w.join();

    if (cl.input_words.empty()) {
        print_summary();
        return 1;
    }
    report.elapsed_seconds = static_cast<float>(platform::monotonic_seconds() - start);
    print_summary();
    return run_errors != 0 ? 1 : 0;
}
