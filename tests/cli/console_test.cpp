// The window title on a terminal: the escape sequences it writes, and the
// restore of the terminal's own title, which a title write that never ends
// does not hold up for long.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "tests/support/terminal_child.h"

namespace {

const std::string kSave = "\033[22;0t";
const std::string kRestore = "\033[23;0t";

std::string title(const std::string& text) { return "\033]0;" + text + "\007"; }

// The first title carries the save; a text longer than 259 characters is
// cut there; after the restore no title goes out.
TEST(ConsoleTitle, WritesTheSequencesOnATerminal) {
    const std::string long_text(300, 'x');
    const test_support::terminal_child child = test_support::run_on_terminal([&long_text] {
        platform::set_console_title("varpi");
        platform::set_console_title("(50%)  -  0.45 KB saved");
        platform::set_console_title(long_text.c_str());
        platform::restore_console_title();
        platform::set_console_title("late");
    });
    EXPECT_TRUE(child.ended);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.terminal, kSave + title("varpi") + title("(50%)  -  0.45 KB saved") +
                                  title(std::string(259, 'x')) + kRestore);
}

// A title write that never ends (a terminal that reads nothing) holds the
// console's lock; the restore waits for it a moment, then goes out, and the
// process ends.
TEST(ConsoleTitle, RestoreDoesNotWaitForAWriteThatNeverEnds) {
    const test_support::terminal_child child = test_support::run_on_terminal([] {
        test_support::hold_a_title_write();
        platform::restore_console_title();
    });
    EXPECT_TRUE(child.ended) << "the restore waited for the held title";
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.terminal, kRestore);
}

}  // namespace
