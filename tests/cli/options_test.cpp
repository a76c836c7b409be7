// Command-line reading and the per-file option fix-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Pairs the flags with the parse result; `flags` is the object that `parse_command_line` writes
// into through its pointer.
struct parsed {
    user_flags flags;
    command_line cl;
};

// Puts "varpi" at argv[0], so word k of `words` sits at argv position k + 1; `input_words` holds
// those positions, which is why the tests expect counting from 1. The `c_str` pointers stay valid
// because `words` is a by-value parameter that lives until the return and is not changed after
// `argv` is built.
parsed parse(std::vector<std::string> words) {
    std::vector<const char*> argv = {"varpi"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    // The flags start from the defaults for 4 threads before the parser sees them; `cl` is filled
    // in afterwards.
    parsed p{default_user_flags(4), {}};
    p.cl = parse_command_line(static_cast<int>(argv.size()), argv.data(), &p.flags);
    return p;
}

TEST(CommandLine, DefaultsMatchTheOptionTable) {
    // The one argument sets both thread counts.
    user_flags f = default_user_flags(7);
    EXPECT_EQ(f.worker_threads, 7);
    EXPECT_EQ(f.deflate_threads, 7);
    EXPECT_EQ(f.level, 1);
    EXPECT_EQ(f.colortype, 255);
    EXPECT_EQ(f.filter, 255);
    EXPECT_EQ(f.psorting, 255);
    EXPECT_EQ(f.apremul, 255);
    EXPECT_EQ(f.grayscale, 255);
    EXPECT_EQ(f.psortb, 0);
    EXPECT_EQ(f.rgb[0], 255);
    EXPECT_EQ(f.scan_after_decode, 1);
    EXPECT_EQ(f.zero_transparent, 1);
    // The three weights add up to 1.0 (0.114 + 0.587 + 0.299).
    EXPECT_FLOAT_EQ(f.gray_weights[0], 0.114f);
    EXPECT_FLOAT_EQ(f.gray_weights[1], 0.587f);
    EXPECT_FLOAT_EQ(f.gray_weights[2], 0.299f);
}

// Values out of range mark the command line incorrect; values in range do not.
TEST(CommandLine, RangeChecks) {
    // Each word is parsed with "a.png" after it. The 65616 cases are incorrect although 65616 %
    // 65536 = 80 is an accepted value, so the range check sees the whole number before it is cut
    // to the field's width.
    struct {
        const char* word;
        bool incorrect;
    } cases[] = {
        {"-jpeg=101", true},      {"-jpeg=100", false},     {"-jpeg=", false},
        {"-resize=23", true},     {"-resize=24", false},    {"-resize=4096", false},
        {"-resize=4097", true},   {"-rotate=0", true},      {"-rotate=3", false},
        {"-colortype=5", true},   {"-colortype=6", false},  {"-colortype=1", true},
        {"-bitdepth=3", true},    {"-bitdepth=8", false},   {"-grayscale=0", true},
        {"-reflate=200", true},   {"-reflate=0", false},    {"-filter=11", false},
        {"-filter=12", true},     {"-psub=8", false},       {"-qflate=3", true},
        {"-jpeg=65616", true},    {"-resize=65616", true},  {"-filter=65616", true},
        {"-deflate=65616", true}, {"-webp=-1", true},       {"-jpeg= 50", false},
        {"-jpeg=99999999999999999999", true},
    };
    for (const auto& c : cases) {
        // "a.png" is argv position 2.
        EXPECT_EQ(parse({c.word, "a.png"}).cl.incorrect, c.incorrect) << c.word;
    }
}

TEST(CommandLine, ValuesAreReadLikeAtoiAndStoredByTheirLowBits) {
    // A sign and leading white space are accepted, and an empty value reads as 0.
    EXPECT_EQ(parse({"-jpeg=+7"}).flags.jpeg, 7);
    EXPECT_EQ(parse({"-jpeg= \t-0"}).flags.jpeg, 0);
    EXPECT_EQ(parse({"-jpeg="}).flags.jpeg, 0);
    EXPECT_EQ(parse({"-jpeg=300"}).flags.jpeg, 300 % 256);
    EXPECT_EQ(parse({"-resize=65616"}).flags.resize, 65616 % 65536);
    parsed r = parse({"-reflate=200"});
    // "-reflate=N" turns reflate on and puts N into `deflate`.
    EXPECT_EQ(r.flags.reflate, 1);
    EXPECT_EQ(r.flags.deflate, 200);
}

TEST(CommandLine, OptionEffects) {
    parsed p = parse({"-wpal"});
    EXPECT_EQ(p.flags.wpal, 1);
    EXPECT_EQ(p.flags.webpl, 1);

    p = parse({"-inflate"});
    EXPECT_EQ(p.flags.reflate, 1);
    EXPECT_EQ(p.flags.level, 0);
    EXPECT_EQ(p.flags.force, 1);

    p = parse({"-pngbr"});
    EXPECT_EQ(p.flags.pre, 1);
    EXPECT_EQ(p.flags.pngbr, 1);

    // The later word wins: "-nodeflate" sets level 0 and "-s" sets the digit plus one (-s0 → 1,
    // -s2 → 3, -s4 → 5), so the default level 1 is the same as -s0.
    EXPECT_EQ(parse({"-s4", "-nodeflate"}).flags.level, 0);
    EXPECT_EQ(parse({"-nodeflate", "-s4"}).flags.level, 5);
    EXPECT_EQ(parse({"-s0"}).flags.level, 1);
    EXPECT_EQ(parse({"-s2"}).flags.level, 3);
    EXPECT_EQ(parse({"-reflate=0"}).flags.reflate, 1);
}

TEST(CommandLine, WordsThatOnlyResembleOptionsAreInputs) {
    // Only -s0 to -s4 are level words, so "-s5" is an input, like "-force1" and "-alphax"; the
    // inputs are argv positions 1 to 4, and "-force" at position 5 is the option.
    parsed p = parse({"-s5", "-force1", "-alphax", "x.png", "-force"});
    ASSERT_EQ(p.cl.input_words.size(), 4u);
    EXPECT_EQ(p.cl.input_words[0], 1);
    EXPECT_EQ(p.cl.input_words[3], 4);
    EXPECT_FALSE(p.cl.incorrect);
    EXPECT_EQ(p.flags.level, 1);
    EXPECT_EQ(p.flags.force, 1);
}

// Which words are options, which are paths, and which make the command line
// incorrect: a value with more than a number after its "=", a level word
// with more after its digit, a colour word that is no number. "--" ends the
// options: every word after it is a path, a second "--" too.
TEST(CommandLine, WordsAndTheirReading) {
    // A level word with more after an accepted digit ("-s4x") is incorrect, but one whose digit is
    // out of range ("-s5x") is an input.
    struct {
        std::vector<std::string> words;
        bool incorrect;
        std::vector<int> inputs;  // argv positions of the input words
    } cases[] = {
        // values: optional white space and sign, digits, nothing after
        {{"-resize=24.png", "a.png"}, true, {2}},
        {{"-resize=24"}, false, {}},
        {{"-jpeg=80x"}, true, {}},
        {{"-jpeg=abc"}, true, {}},
        {{"-jpeg=80 "}, true, {}},
        {{"-jpeg= "}, true, {}},
        {{"-jpeg=+"}, true, {}},
        {{"-jpeg=8.0"}, true, {}},
        {{"-jpeg="}, false, {}},
        {{"-jpeg= 80"}, false, {}},
        {{"-jpeg=+80"}, false, {}},
        {{"-jpeg=-0"}, false, {}},
        {{"-reflate=5%"}, true, {}},
        {{"-colortype=2,"}, true, {}},
        {{"-filter=3x", "-deflate=1"}, true, {}},
        // level words
        {{"-s4x"}, true, {}},
        {{"-s40"}, true, {}},
        {{"-s0-"}, true, {}},
        {{"-s4"}, false, {}},
        {{"-s5", "-s9", "--s4", "-force1", "-h", "-s", "-s5x", "--help"}, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        // the end of the options
        {{"--", "-resize=24.png", "-s4x", "--", "-rgb:", "x"}, false, {2, 3, 4, 5, 6}},
        {{"-s4", "--", "--"}, false, {3}},
        {{"a.png", "--"}, false, {1}},
        {{"--"}, false, {}},
        {{"-jpeg=101", "--", "a.png"}, true, {3}},
        // colour words
        {{"-rgb:", "1", "2", "3"}, false, {}},
        {{"-rgb:", " -1", "+2", "300", "a.png"}, false, {5}},
        {{"-rgb:", "1", "2", "abc"}, true, {}},
        {{"-rgb:", "1", "2x", "3"}, true, {}},
        {{"-rgb:", "", "2", "3"}, true, {}},
        {{"-rgb:", "1", "--", "3", "a.png"}, true, {5}},
        {{"-rgb:.png", "photo1.png", "photo2.png", "photo3.png"}, true, {}},
        {{"--", "-rgb:.png", "photo1.png"}, false, {2, 3}},
    };
    for (const auto& c : cases) {
        std::string what;
        // Each word is quoted, so empty words and trailing spaces show in a failure message.
        for (const std::string& w : c.words) what += " '" + w + "'";
        const parsed p = parse(c.words);
        EXPECT_EQ(p.cl.incorrect, c.incorrect) << what;
        EXPECT_EQ(p.cl.input_words, c.inputs) << what;
    }
    // What follows "--" sets nothing.
    const parsed p = parse({"--", "-s4", "-jpeg=80", "-rgb:", "1", "2", "3"});
    EXPECT_EQ(p.flags.level, 1);
    EXPECT_EQ(p.flags.jpeg, 0);
    EXPECT_EQ(p.flags.rgb[0], 255);
}

TEST(CommandLine, RgbConsumesThreeWords) {
    // Anything after "-rgb:" is allowed. The next three words become the colour, each kept by its
    // low 8 bits (300 → 44), so "a.png" is the only input, at position 5.
    parsed p = parse({"-rgb:ignored", "0", "128", "300", "a.png"});
    EXPECT_FALSE(p.cl.incorrect);
    EXPECT_EQ(p.flags.rgb[0], 0);
    EXPECT_EQ(p.flags.rgb[1], 128);
    EXPECT_EQ(p.flags.rgb[2], 44);
    ASSERT_EQ(p.cl.input_words.size(), 1u);
    EXPECT_EQ(p.cl.input_words[0], 5);

    // The three words are taken whatever they look like, and must be
    // numbers.
    p = parse({"-rgb:", "-s4", "1", "2"});
    EXPECT_TRUE(p.cl.incorrect);
    EXPECT_EQ(p.flags.level, 1);
    EXPECT_TRUE(p.cl.input_words.empty());

    // Fewer than three words after "-rgb:", or none at all, make the command line incorrect.
    EXPECT_TRUE(parse({"-rgb:", "1", "2"}).cl.incorrect);
    EXPECT_TRUE(parse({"a.png", "-rgb:"}).cl.incorrect);
}

// `make_file_flags` must run before `fix_file_flags`, which changes the copy in place.
file_flags fixed(std::vector<std::string> words) {
    parsed p = parse(std::move(words));
    file_flags f = make_file_flags(p.flags);
    fix_file_flags(&f);
    return f;
}

TEST(FileFlags, StartValues) {
    file_flags f = make_file_flags(default_user_flags(3));
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.has_alpha, 0);
    EXPECT_EQ(f.single_alpha, 1);
    EXPECT_EQ(f.is_gray, 1);
    EXPECT_EQ(f.deflate_threads, 3);
}

TEST(FileFlags, FixUps) {
    // Setting psortb puts psorting back to 255.
    EXPECT_EQ(fixed({"-psortb=2", "-psorting=5"}).psorting, 255);
    EXPECT_EQ(fixed({"-psorting=5"}).psorting, 5);
    // With -pngbr, `deflate` becomes 0.
    EXPECT_EQ(fixed({"-pngbr", "-deflate=20"}).deflate, 0);

    // Without -pre, the filter is kept and `atransform` is dropped; with -pre it is the other way
    // round, and the filter becomes 255.
    file_flags f = fixed({"-filter=3", "-atransform=2"});
    EXPECT_EQ(f.filter, 3);
    EXPECT_EQ(f.atransform, 0);
    f = fixed({"-filter=3", "-atransform=2", "-pre"});
    EXPECT_EQ(f.filter, 255);
    EXPECT_EQ(f.atransform, 2);

    // A "-reflate=" run clears `jpeg` and sets `colortype` and `bitdepth` to 255.
    f = fixed({"-reflate=10", "-jpeg=80", "-colortype=2", "-bitdepth=8"});
    EXPECT_EQ(f.jpeg, 0);
    EXPECT_EQ(f.colortype, 255);
    EXPECT_EQ(f.bitdepth, 255);

    // Re-encode modes other than "-reflate=" keep the conversions.
    EXPECT_EQ(fixed({"-aedges", "-jpeg=80"}).jpeg, 80);
}

}  // namespace
