#include "app/run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "app/output_plan.h"
#include "app/process_file.h"
#include "app/report.h"
#include "core/file_names.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cpu.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/test_stops.h"

#ifdef VARPI_TEST_SEAMS
void (*test_worker_start)(unsigned index) = nullptr;
unsigned test_worker_count = 0;
#endif

namespace {

// The files of the run whose processing has completed, of those with an
// extension the per-file driver processes (it skips the other entries):
// the out-of-memory exit counts the ones left from it.
std::atomic<unsigned long long> g_files_finished{0};

}  // namespace

bool has_png_extension(const std::string& path) {
    const std::string_view ext = extension_of(path);
    return ext == "PNG" || ext == "png";
}

namespace {

// The names the grouping keys, by number: the output names in the order of
// output_name_rules, then the file's rewrite target.
constexpr unsigned kTargetName = output_name_rules.size();
constexpr unsigned kNames = kTargetName + 1;

// The kinds of input as bits; a file of unknown kind writes nothing.
uint8_t kind_bit(input_kind kind) {
    switch (kind) {
        case input_kind::png: return 1;
        case input_kind::svgz: return 2;
        default: return 0;
    }
}

// Which kinds of file write an output name in this run, and which read it.
struct name_use {
    uint8_t written_by = 0;
    uint8_t read_by = 0;
};

// The run's options decide the names for every file alike: the output plan
// of each kind, from the per-file flags as every file starts with them.
std::array<name_use, kNames> name_uses(const user_flags& u) {
    file_flags f = make_file_flags(u);
    f.status = fix_file_flags(&f);
    const file_names model = make_file_names("x.png");
    const auto outputs = model.outputs();
    std::array<name_use, kNames> uses{};
    for (const input_kind kind : {input_kind::png, input_kind::svgz}) {
        const flow_outputs plan = plan_outputs(kind, model, f);
        for (unsigned i = 0; i < kTargetName; ++i) {
            for (const platform::file_place* name : plan.writes) {
                if (name == outputs[i]) uses[i].written_by |= kind_bit(kind);
            }
            for (const platform::file_place* name : plan.reads) {
                if (name == outputs[i]) uses[i].read_by |= kind_bit(kind);
            }
        }
    }
    return uses;
}

// One name of a list entry: its folder and its file name, in two pieces
// (an output's is the file's stem and the output's ending). The folder is
// keyed as the file system knows it, so that every spelling of one path
// ("a.png", "./a.png", "sub/../a.png", a path through a link to the folder)
// gives one name: its identity, or, for a folder that could not be
// examined, all-ones and a number of its own.
struct name_parts {
    platform::file_id folder;
    std::string_view first, second;
};

// The folder a listed file was found in, as the grouping keys it: its
// identity, or, when the run could not tell it, a number of its own.
platform::file_id listed_folder(const file_list& files, size_t position) {
    const uint32_t folder = files.folders[position];
    const platform::file_id& id = files.folder_ids[folder];
    if (id.device == UINT64_MAX && id.inode == UINT64_MAX) return {UINT64_MAX, folder};
    return {id.device, id.inode};
}

// The parts of name number `name` of the file at `position`. A link's
// rewrite target is the file it pointed to when it was listed.
name_parts parts_of(const file_list& files, size_t position, unsigned name) {
    std::string_view path = files.paths[position];
    if (name == kTargetName) {
        if (const platform::link_target* link = files.link_at(position)) {
            return {link->folder, platform::file_name_of(link->path), {}};
        }
        return {listed_folder(files, position), platform::file_name_of(path), {}};
    }
    // An output stands beside the file: its name is the file's without the
    // extension (a processed file's "." is in its file name), then the
    // output's ending.
    const std::string_view file = platform::file_name_of(path);
    const std::string_view stem = file.substr(0, file.size() - extension_of(path).size() - 1);
    return {listed_folder(files, position), stem, output_name_rules[name].suffix};
}

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The bytes of a name as a file system that folds case may take them
// (exFAT, FAT, NTFS, an ext4 or tmpfs folder with casefold): an ASCII
// letter in lower case, and each byte of a character past ASCII as one and
// the same mark, so that such letters meet whatever their case. Names alike
// so may be one name there: the folder tells (join_one_entries below).
constexpr std::array<unsigned char, 256> kFolded = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < t.size(); ++c) {
        t[c] = static_cast<unsigned char>(c >= 0x80 ? 0x80 : c - 'A' < 26 ? c | 0x20 : c);
    }
    return t;
}();

std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(kFolded[static_cast<unsigned char>(c)]);
    return out;
}

// A 64-bit hash of a name: FNV-1a over the file name's folded bytes, mixed
// with the folder's identity, so that names alike but for case meet.
// Equal hashes are compared in full, so a collision never puts two files
// together.
uint64_t hash_of(const name_parts& n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const std::string_view piece : {n.first, n.second}) {
        for (const unsigned char c : piece) {
            h ^= kFolded[c];
            h *= 0x100000001b3ull;
        }
    }
    return mix(h ^ mix(n.folder.device ^ mix(n.folder.inode)));
}

using full_name = std::pair<platform::file_id, std::string>;

full_name full_name_of(const name_parts& n) {
    std::string name(n.first);
    name += n.second;
    return {n.folder, std::move(name)};
}

// One name of one file: its hash, and the file's list position and the
// name's number in one word.
struct key_entry {
    uint64_t hash;
    uint64_t slot;
    bool operator<(const key_entry& o) const { return hash != o.hash ? hash < o.hash : slot < o.slot; }
};

// A listed file's kind as it is now, read in the folder it was found in.
// Only a regular file is opened: a fifo or a device at the name reads as
// unknown without being opened (the per-file driver refuses it before it is
// read), and the open of one put there meanwhile does not wait.
input_kind kind_now(const file_list& files, size_t position) {
    const std::string& path = files.paths[position];
    const std::string name(platform::file_name_of(path));
    platform::stop_for_test("grouping", name);
    platform::open_folder folder;
    if (!folder.open(std::string(platform::folder_of(path)), &files.folder_ids[files.folders[position]])) {
        return input_kind::unknown;
    }
    // A link given as a path is read at its target, as the per-file driver
    // reads it.
    platform::open_folder target_folder;
    platform::file_place target;
    if (!platform::write_target({&folder, name}, files.link_at(position), &target_folder, &target)) {
        return input_kind::unknown;
    }
    // Opening a device can act on it (a tape rewinds, a line hangs up) even
    // when the open does not wait: the name is looked at first.
    struct stat st;
    if (fstatat(target.dirfd(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return input_kind::unknown;
    }
    return read_signature(target);
}

// Union-find over list positions; each set is named by its first position.
size_t group_root(std::vector<size_t>& parent, size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

void join_groups(std::vector<size_t>& parent, size_t a, size_t b) {
    a = group_root(parent, a);
    b = group_root(parent, b);
    // Roots are first positions: the smaller one stays the root.
    if (a != b) parent[a > b ? a : b] = a < b ? a : b;
}

// The runs alike[from, to) of `named` (names of one folder that differ only
// in case, one of them at least written or read by a file) that the folder
// takes for one name are joined in `same`: those that stand with a single
// link and whose stamps agree in everything but the inode number, which a
// FUSE file system gives by the name a file was looked up by. Where case
// counts they are two files, or one file's two names (hard links, which
// take turns by their identity). Each name is stamped once, through the
// folder of the first one's file, and the stamps are sorted, so that a
// folder of many such names costs one look at each.
void join_one_entries(const file_list& files, const std::vector<std::pair<full_name, uint64_t>>& named,
                      const std::vector<size_t>& runs, const std::vector<std::pair<full_name, size_t>>& alike,
                      size_t from, size_t to, std::vector<size_t>* same) {
    const uint64_t first = named[runs[alike[from].second]].second;
    const platform::link_target* link = first % kNames == kTargetName ? files.link_at(first / kNames) : nullptr;
    platform::open_folder folder;
    if (!folder.open(std::string(platform::folder_of(link ? link->path : files.paths[first / kNames])),
                     link ? &link->folder : &files.folder_ids[files.folders[first / kNames]])) {
        return;
    }
    using stamp_key = std::tuple<uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, int64_t, int64_t, int64_t, int64_t>;
    std::vector<std::pair<stamp_key, size_t>> stamped;
    for (size_t k = from; k < to; ++k) {
        const size_t run = alike[k].second;
        platform::file_stamp st;
        if (!platform::stamp_file_at(folder.fd(), named[runs[run]].first.second.c_str(), &st) || !st.exists ||
            st.links != 1) {
            continue;
        }
        stamped.push_back({{st.id.device, st.size, st.mode, st.uid, st.gid, st.mtime_sec, st.mtime_nsec,
                            st.ctime_sec, st.ctime_nsec},
                           run});
    }
    std::sort(stamped.begin(), stamped.end());
    for (size_t k = 1; k < stamped.size(); ++k) {
        if (stamped[k].first == stamped[k - 1].first) join_groups(*same, stamped[k - 1].second, stamped[k].second);
    }
}

}  // namespace

batch_list group_by_outputs(const file_list& files, const user_flags& flags) {
    const size_t n = files.paths.size();
    const std::array<name_use, kNames> uses = name_uses(flags);
    std::vector<unsigned> keyed;
    for (unsigned i = 0; i < kTargetName; ++i) {
        if (uses[i].written_by != 0 || uses[i].read_by != 0) keyed.push_back(i);
    }
    keyed.push_back(kTargetName);

    // Every name of every processed file, sorted by hash; a file with an
    // extension the driver skips has none.
    std::vector<key_entry> keys;
    {
        size_t processed = 0;
        for (const std::string& path : files.paths) processed += is_processed_extension(extension_of(path));
        keys.reserve(processed * keyed.size());
    }
    for (size_t p = 0; p < n; ++p) {
        if (!is_processed_extension(extension_of(files.paths[p]))) continue;
        for (const unsigned name : keyed) {
            keys.push_back({hash_of(parts_of(files, p, name)), p * kNames + name});
        }
    }
    std::sort(keys.begin(), keys.end());

    // The sets of two or more entries that give one name, compared in full
    // among the entries of equal hash.
    std::vector<std::vector<uint64_t>> shared;
    for (size_t a = 0; a < keys.size();) {
        size_t b = a + 1;
        while (b < keys.size() && keys[b].hash == keys[a].hash) ++b;
        if (b - a > 1) {
            std::vector<std::pair<full_name, uint64_t>> named;
            for (size_t k = a; k < b; ++k) {
                const uint64_t slot = keys[k].slot;
                named.emplace_back(full_name_of(parts_of(files, slot / kNames, slot % kNames)), slot);
            }
            std::sort(named.begin(), named.end());
            // The runs of one name, and whether a file of the run writes
            // or reads it.
            std::vector<size_t> runs;
            std::vector<bool> output;
            for (size_t c = 0; c < named.size(); ++c) {
                if (c == 0 || named[c].first != named[c - 1].first) {
                    runs.push_back(c);
                    output.push_back(false);
                }
                if (named[c].second % kNames != kTargetName) output.back() = true;
            }
            runs.push_back(named.size());
            // Runs that the folder takes for one name: runs of one folder
            // whose names fold to one, of which a file writes or reads one
            // at least. Two files' own names are not looked at: one file
            // under two spellings takes turns by its identity.
            const size_t count = runs.size() - 1;
            std::vector<size_t> same(count);
            std::iota(same.begin(), same.end(), size_t{0});
            if (count > 1) {
                std::vector<std::pair<full_name, size_t>> alike;
                for (size_t i = 0; i < count; ++i) {
                    const full_name& name = named[runs[i]].first;
                    alike.push_back({{name.first, folded(name.second)}, i});
                }
                std::sort(alike.begin(), alike.end());
                for (size_t c = 0; c < alike.size();) {
                    size_t d = c;
                    bool written = false;
                    for (; d < alike.size() && alike[d].first == alike[c].first; ++d) {
                        written = written || output[alike[d].second];
                    }
                    if (d - c > 1 && written) join_one_entries(files, named, runs, alike, c, d, &same);
                    c = d;
                }
            }
            std::vector<std::vector<uint64_t>> sets(count);
            for (size_t i = 0; i < count; ++i) {
                std::vector<uint64_t>& set = sets[group_root(same, i)];
                for (size_t k = runs[i]; k < runs[i + 1]; ++k) set.push_back(named[k].second);
            }
            for (std::vector<uint64_t>& set : sets) {
                if (set.size() < 2) continue;
                std::sort(set.begin(), set.end());
                shared.push_back(std::move(set));
            }
        }
        a = b;
    }
    std::vector<key_entry>().swap(keys);

    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
    // Files that are another listed file's input or output: not processed.
    std::vector<bool> left_out(n);
    if (!shared.empty()) {
        // The files whose own name (rewrite target) a set of shared names
        // is: its target slots, in list order, as the slots of a set are.
        std::vector<size_t> own;
        const auto own_files = [&own](const std::vector<uint64_t>& set) {
            own.clear();
            for (const uint64_t slot : set) {
                if (slot % kNames == kTargetName) own.push_back(slot / kNames);
            }
        };
        const auto is_own = [&own](uint64_t slot) {
            return std::binary_search(own.begin(), own.end(), static_cast<size_t>(slot / kNames));
        };
        // A file whose own name another file of the run writes may change
        // its kind before its turn (an SVGZ written over a PNG): what it is
        // now does not decide its names, and all of them count. (A file
        // whose output would be itself fails instead.)
        std::vector<bool> rewritten(n);
        for (const std::vector<uint64_t>& set : shared) {
            own_files(set);
            if (own.empty()) continue;
            bool written = false;
            for (const uint64_t slot : set) {
                const unsigned name = slot % kNames;
                if (name != kTargetName && uses[name].written_by != 0 && !is_own(slot)) written = true;
            }
            if (!written) continue;
            for (const size_t p : own) rewritten[p] = true;
        }
        // Otherwise an output name counts for the kinds that write or read
        // it. The signature is read only for files that share a name with
        // another.
        std::map<size_t, input_kind> kinds;
        const auto counts = [&](uint64_t slot) {
            const size_t p = slot / kNames;
            const unsigned name = slot % kNames;
            if (name == kTargetName || rewritten[p]) return true;
            auto it = kinds.find(p);
            if (it == kinds.end()) it = kinds.emplace(p, kind_now(files, p)).first;
            return ((uses[name].written_by | uses[name].read_by) & kind_bit(it->second)) != 0;
        };
        // A listed file that another listed file's flow writes (an SVGZ's
        // "-svgz.png", the "-aextract" pair) or reads (the "-acombine"
        // pair) is that file's output or input, not an input of its own:
        // processed as well, it would be changed before or after the other
        // file reads it, or optimised and then written again. A file is not
        // another to itself (a PNG named "a.svgz" whose "-svgz=" output
        // would be itself fails on its own).
        for (const std::vector<uint64_t>& set : shared) {
            own_files(set);
            if (own.empty()) continue;
            bool used_by_another = false;
            for (const uint64_t slot : set) {
                if (slot % kNames != kTargetName && !is_own(slot) && counts(slot)) {
                    used_by_another = true;
                    break;
                }
            }
            if (!used_by_another) continue;
            for (const size_t p : own) left_out[p] = true;
        }
        // The files that are processed and share a name take turns.
        for (const std::vector<uint64_t>& set : shared) {
            size_t first = n;
            for (const uint64_t slot : set) {
                const size_t p = slot / kNames;
                if (left_out[p] || !counts(slot)) continue;
                if (first == n) {
                    first = p;
                } else {
                    join_groups(parent, first, p);
                }
            }
        }
    }

    // Each position's group is named by its first file: sorted by that
    // name, then by position, the list falls into its groups in order.
    batch_list batch;
    bool joined = false;
    batch.order.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        parent[i] = group_root(parent, i);
        joined = joined || parent[i] != i;
        if (left_out[i]) {
            batch.left_out.push_back(i);
        } else {
            batch.order.push_back(i);
        }
    }
    if (joined) {
        std::sort(batch.order.begin(), batch.order.end(), [&parent](size_t a, size_t b) {
            return parent[a] != parent[b] ? parent[a] < parent[b] : a < b;
        });
    }
    const size_t processed = batch.order.size();
    batch.starts.reserve(processed + 1);
    for (size_t k = 0; k < processed; ++k) {
        if (k == 0 || parent[batch.order[k]] != parent[batch.order[k - 1]]) batch.starts.push_back(k);
    }
    batch.starts.push_back(processed);
    return batch;
}

void file_worker(const file_list& files, const batch_list& batch, std::atomic<unsigned long long>* next_group,
                 const user_flags& flags, std::atomic<unsigned int>* run_errors) {
    // The folder of the worker's last file, kept for the next one: the files
    // of a folder come one after the other.
    platform::open_folder folder;
    for (;;) {
        const unsigned long long g = next_group->fetch_add(1);
        if (g >= batch.size()) return;
        for (size_t k = batch.starts[g]; k < batch.starts[g + 1]; ++k) {
            const size_t p = batch.order[k];
            const std::string& path = files.paths[p];
            const int r = process_file(path.c_str(), &files.folder_ids[files.folders[p]], files.link_at(p), flags, &folder);
            run_errors->fetch_or(static_cast<unsigned int>(r));
            if (is_processed_extension(extension_of(path))) g_files_finished.fetch_add(1);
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

namespace {

// The run from the command line to the summary: returns the exit status.
int run_batch(int argc, const char* const* argv) {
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

    // An interrupted run removes the temporary files it is writing. The
    // workers (and every thread they start) keep the termination signals
    // blocked, so the handler runs on this thread: during the walk, then
    // while it only waits for them (unless no worker could be started; see
    // below). As process 1 of a pid namespace a signal the handler does not
    // take is dropped, so it is in place before the walk.
    platform::remove_temp_files_on_termination();
    platform::fail_writes_past_file_size_limit();
    std::atomic<unsigned int> run_errors{0};
    file_list files;
    for (int pos : cl.input_words) {
        if (!collect_input(argv[pos], &files)) run_errors = 1;
    }
    for (const std::string& f : files.paths) {
        if (has_png_extension(f)) ++report.queued_png_count;
    }
    if (run_errors == 0) title_to_program_name();

    // Files whose outputs coincide go to one worker, in list order. The
    // workers share the one list and its groups.
    const batch_list batch = group_by_outputs(files, flags);
    std::atomic<unsigned long long> next_group{0};
    g_files_finished = 0;
    unsigned long long processed_files = 0;
    for (const std::string& f : files.paths) processed_files += is_processed_extension(extension_of(f));
    // The files left out are another file's input or output: not processed
    // and not counted, in the progress nor in the files left at an exit.
    processed_files -= batch.left_out.size();
    for (const size_t p : batch.left_out) {
        if (has_png_extension(files.paths[p])) --report.queued_png_count;
    }
    platform::set_run_progress(processed_files, &g_files_finished);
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
            workers.emplace_back(file_worker, std::cref(files), std::cref(batch), &next_group, flags, &run_errors);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    platform::restore_signal_mask(old_mask);
    // Without a single worker this thread works through the list itself,
    // with the signals unblocked so that an interrupt still ends the run.
    // The handler may then cut off one of its writes (never its renames,
    // which block the signals): the remover does not wait for a file its own
    // thread is creating, so it cannot hang there, and the handler never
    // returns to the write.
    if (workers.empty()) file_worker(files, batch, &next_group, flags, &run_errors);
    for (std::thread& w : workers) w.join();

    if (cl.input_words.empty()) {
        print_summary();
        return 1;
    }
    report.elapsed_seconds = static_cast<float>(platform::monotonic_seconds() - start);
    print_summary();
    return run_errors != 0 ? 1 : 0;
}

}  // namespace

int run_varpi(int argc, const char* const* argv) {
    platform::take_closed_standard_descriptors();
    int status = 1;
    try {
        status = run_batch(argc, argv);
    } catch (const std::bad_alloc&) {
        // No memory for the list of files or its groups (each file's own
        // processing catches its failures): the run cannot start.
        platform::exit_out_of_memory();
    }
    // Whichever way the run ended, the terminal gets its own title back,
    // after everything printed.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int write_error = flushed ? 0 : errno;
    const bool printed = flushed && !std::ferror(stdout);
    platform::restore_console_title();
    if (!printed) {
        // The help text or the summary did not reach standard output (a
        // full disk, a closed descriptor): what the run wrote stays
        // written, but the run says so and fails. A command-line error
        // keeps its own status.
        const char* what = argc <= 1 ? "the help text" : "the summary";
        if (write_error != 0) {
            std::fprintf(stderr, "varpi: cannot write %s: %s\n", what, std::strerror(write_error));
        } else {
            std::fprintf(stderr, "varpi: cannot write %s\n", what);
        }
        if (status == 0) status = 1;
    }
    return status;
}
