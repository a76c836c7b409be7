// The per-file driver's own rules: output names, the pixel scan and the
// choice of DEFLATE engine; the batch's groups of files with shared outputs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/engine_choice.h"
#include "app/options.h"
#include "app/pixel_scan.h"
#include "app/process_file.h"
#include "app/run.h"
#include "core/pixel_fills.h"
#include "tests/codec/test_support.h"

using codec_test::Bytes;
using codec_test::make_temp_dir;
using codec_test::remove_tree;
using codec_test::write_file;

namespace {

TEST(FileNames, ExtensionAndBase) {
    file_names n = make_file_names("dir.v2/pic.png");
    EXPECT_EQ(n.ext, "png");
    EXPECT_EQ(n.base, "dir.v2/pic");
    EXPECT_EQ(n.pngbr.name, "dir.v2/pic.pngbr");
    EXPECT_EQ(n.svgz_png.name, "dir.v2/pic-svgz.png");
    n = make_file_names("noext");
    EXPECT_EQ(n.ext, "noext");
    EXPECT_EQ(n.jpg.name, "noext.jpg");
}

using Pixels = std::vector<unsigned char>;

file_flags fresh_flags() { return make_file_flags(default_user_flags(4)); }

TEST(PixelScan, Facts) {
    struct {
        const char* name;
        Pixels rgba;
        uint8_t has_alpha, single_alpha, is_gray;
    } cases[] = {
        {"opaque grey", {9, 9, 9, 255, 1, 1, 1, 255}, 0, 0, 1},
        {"opaque colour", {9, 8, 9, 255, 1, 1, 1, 255}, 0, 0, 0},
        {"one alpha value", {9, 9, 9, 0, 1, 1, 1, 255, 5, 5, 5, 0}, 1, 1, 1},
        {"two alpha values", {9, 9, 9, 0, 1, 1, 1, 128}, 1, 0, 1},
        {"blue differs", {9, 9, 8, 255}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        file_flags f = fresh_flags();
        scan_rgba(c.rgba, static_cast<unsigned>(c.rgba.size() / 4), 1, &f);
        EXPECT_EQ(f.has_alpha, c.has_alpha) << c.name;
        EXPECT_EQ(f.single_alpha, c.single_alpha) << c.name;
        EXPECT_EQ(f.is_gray, c.is_gray) << c.name;
    }
}

TEST(PixelScan, FactsAreSticky) {
    file_flags f = fresh_flags();
    scan_rgba({1, 2, 3, 7}, 1, 1, &f);
    EXPECT_EQ(f.has_alpha, 1);
    EXPECT_EQ(f.single_alpha, 1);
    EXPECT_EQ(f.is_gray, 0);
    // An opaque grey image later: nothing comes back.
    scan_rgba({5, 5, 5, 255}, 1, 1, &f);
    EXPECT_EQ(f.has_alpha, 1);
    EXPECT_EQ(f.single_alpha, 1);
    EXPECT_EQ(f.is_gray, 0);
    // An empty image withdraws single alpha only without alpha.
    file_flags g = fresh_flags();
    scan_rgba({}, 0, 0, &g);
    EXPECT_EQ(g.single_alpha, 0);
    scan_rgba({}, 0, 0, &f);
    EXPECT_EQ(f.single_alpha, 1);
}

// The first step after the decode.
TEST(PixelScan, TransparentPixelsLoseTheirColour) {
    Pixels p = {10, 20, 30, 0, 10, 20, 30, 1};
    clear_transparent_colours(p);
    EXPECT_EQ(p, (Pixels{0, 0, 0, 0, 10, 20, 30, 1}));
}

struct engine_case {
    const char* name;
    std::vector<std::string> words;
    uint8_t threads;
    unsigned png_colortype;
    unsigned btype;
    LodePNGCustomDeflate callback;
    uint16_t iterations;
    uint8_t engine_threads;
    uint8_t mode;
};

TEST(EngineChoice, Table) {
    const engine_case cases[] = {
        {"default", {}, 8, LCT_RGB, 2, libdeflate_cb_9, 0, 1, 6},
        {"-s0", {"-s0"}, 8, LCT_RGB, 2, libdeflate_cb_9, 0, 1, 6},
        {"-s1", {"-s1"}, 8, LCT_RGB, 2, libdeflate_cb_12, 0, 1, 6},
        {"-s2", {"-s2"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 6, 8, 6},
        {"-s4", {"-s4"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 8, 8, 6},
        {"-s4 palette", {"-s4"}, 8, LCT_PALETTE, 2, ZopfliCustomDeflate, 8, 1, 7},
        {"-nodeflate -deflate=20", {"-nodeflate", "-deflate=20"}, 8, LCT_RGB, 0, ZopfliCustomDeflate, 43, 8, 6},
        {"-s0 -deflate=50 -quantizer", {"-s0", "-deflate=50", "-quantizer=50"}, 8, LCT_RGB, 2,
         ZopfliCustomDeflate, 60, 8, 6},
        {"two threads cap", {"-s0", "-deflate=50", "-quantizer=50"}, 2, LCT_RGB, 2, ZopfliCustomDeflate, 40, 2,
         6},
        {"-s0 -deflate=35", {"-s0", "-deflate=35"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 74, 8, 8},
        {"-s0 -deflate=44", {"-s0", "-deflate=44"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 92, 8, 9},
        {"-reflate=10", {"-reflate=10"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 24, 8, 6},
        {"-psorting", {"-s2", "-psorting=3"}, 8, LCT_RGB, 2, ZopfliCustomDeflate, 6, 1, 7},
        {"-psortb", {"-psortb=1"}, 8, LCT_RGB, 2, libdeflate_cb_9, 0, 1, 7},
    };
    for (const engine_case& c : cases) {
        std::vector<const char*> argv = {"varpi"};
        for (const std::string& w : c.words) argv.push_back(w.c_str());
        user_flags u = default_user_flags(c.threads);
        parse_command_line(static_cast<int>(argv.size()), argv.data(), &u);
        file_flags f = make_file_flags(u);
        fix_file_flags(&f);
        lodepng::State state;
        state.info_png.color.colortype = static_cast<LodePNGColorType>(c.png_colortype);
        zopfli_encode_settings engine;
        choose_engine(f, state, &engine);
        const LodePNGCompressSettings& z = state.encoder.zlibsettings;
        EXPECT_EQ(z.btype, c.btype) << c.name;
        EXPECT_EQ(z.custom_deflate, c.callback) << c.name;
        if (c.callback == ZopfliCustomDeflate) {
            EXPECT_EQ(z.custom_context, &engine) << c.name;
            EXPECT_EQ(engine.iterations, c.iterations) << c.name;
        }
        EXPECT_EQ(engine.threads, c.engine_threads) << c.name;
        EXPECT_EQ(engine.mode, c.mode) << c.name;
    }
}

TEST(EngineChoice, PaletteChosenByTheLastEncode) {
    user_flags u = default_user_flags(8);
    u.level = 5;
    file_flags f = make_file_flags(u);
    lodepng::State state;
    state.info_png.color.colortype = LCT_RGBA;
    state.encoded_color.colortype = LCT_PALETTE;
    zopfli_encode_settings engine;
    choose_engine(f, state, &engine);
    EXPECT_EQ(engine.mode, 7);
    EXPECT_EQ(engine.threads, 1);
}

// The worker count follows the processors this process may run on, not the
// machine's: here the test narrows its own affinity to one processor.
TEST(WorkerCount, FollowsTheAffinity) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int allowed = CPU_COUNT(&all);
    EXPECT_EQ(worker_count(), allowed > 16 ? 16 : allowed);

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(worker_count(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// The list of a plain recursive walk that holds every folder open: depth
// first, a folder's own entry before what it holds, each folder's entries in
// the order the file system lists them, links skipped.
void reference_walk(const std::string& path, std::vector<std::string>* out) {
    DIR* d = opendir(path.c_str());
    ASSERT_NE(d, nullptr) << path;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string p = path + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        if (S_ISLNK(st.st_mode)) continue;
        out->push_back(p);
        if (S_ISDIR(st.st_mode)) reference_walk(p, out);
    }
    closedir(d);
}

// A tree deeper than the walk holds folders open for, with files before and
// after the sub-folders of every level: the list is that of the plain walk,
// and every file's folder is the one it is in.
TEST(Walk, KeepsTheOrderOfAWalkThatHoldsEveryFolder) {
    const std::string top = make_temp_dir();
    ASSERT_FALSE(top.empty());
    std::string dir = top;
    for (int depth = 0; depth < 40; ++depth) {
        write_file(dir + "/f1.png", Bytes{1});
        ASSERT_EQ(mkdir((dir + "/b").c_str(), 0755), 0);
        write_file(dir + "/b/inner.png", Bytes{2});
        ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
        write_file(dir + "/f2.png", Bytes{3});
        ASSERT_EQ(symlink("b", (dir + "/link").c_str()), 0);
        ASSERT_EQ(mkdir((dir + "/c").c_str(), 0755), 0);
        dir += "/a";
    }
    write_file(dir + "/bottom.png", Bytes{4});
    std::vector<std::string> expected = {};
    reference_walk(top, &expected);

    file_list files;
    EXPECT_TRUE(collect_input(top, &files));
    EXPECT_EQ(files.paths, expected);
    ASSERT_EQ(files.folders.size(), files.paths.size());
    for (size_t i = 0; i < files.paths.size(); ++i) {
        const std::string folder(platform::folder_of(files.paths[i]));
        platform::file_id id;
        ASSERT_TRUE(platform::identify_folder(folder.c_str(), &id));
        EXPECT_TRUE(files.folder_ids[files.folders[i]] == id) << files.paths[i];
    }
    remove_tree(top);
}

// However deep the tree, the walk holds a few descriptors: under a limit of
// 20 it lists a tree 100 folders deep in full.
TEST(Walk, HoldsAFewDescriptorsWhateverTheDepth) {
    const std::string top = make_temp_dir();
    ASSERT_FALSE(top.empty());
    std::string dir = top;
    for (int depth = 0; depth < 100; ++depth) {
        dir += "/d";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/x.png", Bytes{1});
    }
    std::vector<std::string> expected;
    reference_walk(top, &expected);
    ASSERT_EQ(expected.size(), 200u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{20, 20};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        file_list files;
        const bool whole = collect_input(top, &files);
        _exit(whole && files.paths == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    remove_tree(top);
}

// Files whose names coincide, however their paths are spelled, go to one
// group in list order; the others stay apart, in the order of their first
// file. Which names count follows the run's options and each file's kind.
class BatchGroups : public testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { remove_tree(dir_); }

    std::string dir_;
};

// The batch as lists of list positions, group by group.
std::vector<std::vector<size_t>> groups_of(const batch_list& batch) {
    std::vector<std::vector<size_t>> groups;
    for (size_t g = 0; g < batch.size(); ++g) {
        groups.emplace_back(batch.order.begin() + static_cast<long>(batch.starts[g]),
                            batch.order.begin() + static_cast<long>(batch.starts[g + 1]));
    }
    return groups;
}

TEST_F(BatchGroups, FilesWhoseNamesCoincideShareAGroup) {
    const std::string& d = dir_;
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const Bytes svgz = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0};
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    for (const char* name : {"/a.png", "/a.PNG", "/b.png", "/c.png", "/a-rgb.png", "/q-svgz.png", "/b-svgz.png",
                             "/e.png", "/e.svgz", "/e-svgz.png"}) {
        write_file(d + name, png);
    }
    write_file(d + "/q.png", svgz);  // an SVGZ by its content
    write_file(d + "/notes.txt", Bytes{'h', 'i'});
    ASSERT_EQ(symlink("c.png", (d + "/link.png").c_str()), 0);
    ASSERT_EQ(symlink(".", (d + "/up").c_str()), 0);
    const std::vector<std::string> words = {
        d + "/a.png",         // 0
        d + "/b.png",         // 1
        d + "/a.PNG",         // 2: writes what 0 writes, but is another file
        d + "/notes.txt",     // 3: writes nothing
        d + "/c.png",         // 4
        d + "/sub/../a.png",  // 5: 0 spelled otherwise
        d + "/link.png",      // 6: rewrites 4's file
        d + "/a-rgb.png",     // 7: 0's "-aextract" colour plane
        d + "/up/a.png",      // 8: 0 through a link to the folder
        d + "/q.png",         // 9: an SVGZ: writes q-svgz.png in every run
        d + "/q-svgz.png",    // 10
        d + "/b-svgz.png",    // 11: 1 is a PNG and never writes it
        d + "/e.png",         // 12: writes e.svgz with "-svgz="
        d + "/e.svgz",        // 13: then an SVGZ that writes e-svgz.png
        d + "/e-svgz.png",    // 14
        d + "/a.png",         // 15: 0 given twice
    };
    file_list files;
    for (const std::string& w : words) ASSERT_TRUE(collect_input(w, &files)) << w;
    ASSERT_EQ(files.paths, words);

    using groups = std::vector<std::vector<size_t>>;
    // 10 is the output of 9 in every run, and is left out.
    const groups plain = {{0, 5, 8, 15}, {1}, {2}, {3}, {4, 6}, {7}, {9}, {11}, {12}, {13}, {14}};
    // e.png and e.svgz, both PNGs, write (or read) the same pair and JPEG;
    // 7 is the pair 0 and 2 write or read.
    const groups pair = {{0, 2, 5, 8, 15}, {1}, {3}, {4, 6}, {9}, {11}, {12, 13}, {14}};
    const struct {
        std::vector<const char*> options;
        groups expected;
    } cases[] = {
        {{}, plain},
        {{"-aextract"}, pair},
        {{"-acombine"}, pair},
        {{"-reflate=10", "-aextract"}, plain},
        {{"-jpeg=80"}, {{0, 2, 5, 8, 15}, {1}, {3}, {4, 6}, {7}, {9}, {11}, {12, 13}, {14}}},
        // 13 is 12's output; 14 is then left out as well: 13 is rewritten
        // in the run and may be an SVGZ by its turn.
        {{"-svgz=80"}, {{0, 2, 5, 8, 15}, {1}, {3}, {4, 6}, {7}, {9}, {11}, {12}}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"varpi"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        user_flags u = default_user_flags(4);
        parse_command_line(static_cast<int>(argv.size()), argv.data(), &u);
        std::string what;
        for (const char* o : c.options) what += std::string(" ") + o;
        EXPECT_EQ(groups_of(group_by_outputs(files, u)), c.expected) << "options:" << what;
    }
}

// A listed file that another listed file writes or reads under the run's
// options is that file's output or input and is left out, by the other
// file's kind: an SVGZ's "-svgz.png" in every run, the pair of a PNG with
// "-aextract" or "-acombine". A file is not another to itself, and files
// that only share an output both stay in. Where case counts, a name alike
// but for case is another file's, also when it is a hard link of the name.
TEST_F(BatchGroups, InputsAndOutputsOfOtherFilesAreLeftOut) {
    const std::string& d = dir_;
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const Bytes svgz = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        const Bytes* data;
    } listed[] = {
        {"a-rgb.png", &png},     // 0: the pair of 1
        {"a.png", &png},         // 1
        {"a-alpha.png", &png},   // 2
        {"s-svgz.png", &png},    // 3: the PNG of 4
        {"s.svgz", &svgz},       // 4
        {"g-svgz.png", &png},    // 5: 6 is a PNG by its content
        {"g.svgz", &png},        // 6
        {"q-rgb.png", &png},     // 7: 8 is an SVGZ by its content, and reads no pair
        {"q.png", &svgz},        // 8
        {"q-svgz.png", &png},    // 9: 8's PNG
        {"a.png", &png},         // 10: 1 again
        {"B.png", &png},         // 11
        {"b-rgb.png", &png},     // 12: not the pair of 11
        {"H.png", &png},         // 13
        {"h-rgb.png", &png},     // 14: nor of 13, whose H-rgb.png is a hard link of it
    };
    file_list files;
    for (const auto& f : listed) {
        write_file(d + "/" + f.name, *f.data);
        ASSERT_TRUE(collect_input(d + "/" + f.name, &files)) << f.name;
    }
    ASSERT_EQ(link((d + "/h-rgb.png").c_str(), (d + "/H-rgb.png").c_str()), 0);
    const struct {
        std::vector<const char*> options;
        std::vector<size_t> left_out;
    } cases[] = {
        {{}, {3, 9}},
        {{"-acombine"}, {0, 2, 3, 9}},
        {{"-aextract"}, {0, 2, 3, 9}},
        // The re-encode modes write and read no pair.
        {{"-reflate=5", "-acombine"}, {3, 9}},
        {{"-qflate=1", "-aextract"}, {3, 9}},
        // 1 writes a.svgz, not listed; 6, a PNG, would write itself.
        {{"-svgz=80"}, {3, 9}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"varpi"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        user_flags u = default_user_flags(4);
        parse_command_line(static_cast<int>(argv.size()), argv.data(), &u);
        std::string what;
        for (const char* o : c.options) what += std::string(" ") + o;
        const batch_list batch = group_by_outputs(files, u);
        // Every other file is in exactly one group.
        std::vector<size_t> in_groups = batch.order;
        std::sort(in_groups.begin(), in_groups.end());
        std::vector<size_t> rest;
        for (size_t i = 0; i < files.paths.size(); ++i) {
            if (!std::binary_search(in_groups.begin(), in_groups.end(), i)) rest.push_back(i);
        }
        EXPECT_EQ(std::adjacent_find(in_groups.begin(), in_groups.end()), in_groups.end()) << "options:" << what;
        EXPECT_EQ(rest, c.left_out) << "options:" << what;
        EXPECT_EQ(batch.left_out, c.left_out) << "options:" << what;
    }
}

// A fifo is never opened to read its kind: the read could block for good.
// This one holds the start of a PNG, as much as a read of the kind takes,
// so that a read would see a PNG (and group it) rather than block.
TEST_F(BatchGroups, AFifoIsNotRead) {
    const std::string fifo = dir_ + "/f.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    const bool written = write(fd, signature, sizeof signature) == static_cast<ssize_t>(sizeof signature);
    write_file(dir_ + "/f.PNG", Bytes(signature, signature + sizeof signature));
    file_list files;
    // Both would write f.jpg.
    platform::file_id folder;
    ASSERT_TRUE(platform::identify_folder(dir_.c_str(), &folder));
    files.add(fifo, files.add_folder(folder));
    files.add(dir_ + "/f.PNG", files.add_folder(folder));
    const char* argv[] = {"varpi", "-jpeg=80"};
    user_flags u = default_user_flags(4);
    parse_command_line(2, argv, &u);
    const std::vector<std::vector<size_t>> groups = groups_of(group_by_outputs(files, u));
    close(fd);
    EXPECT_TRUE(written);
    EXPECT_EQ(groups, (std::vector<std::vector<size_t>>{{0}, {1}}));
}

}  // namespace
