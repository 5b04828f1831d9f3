// tw::mod::log in a real Windows process: the bytes that reach the log file, the path it
// goes to, the text conversion and the lock's behaviour. Each test has its own temporary
// folder (TMP and TEMP point at it). This executable is no game executable, so nothing here
// rotates.
#include "runtime/log/log.hpp"
#include "runtime/log/log_file.hpp"
#include "runtime/log/log_line.hpp"
#include "runtime/log/log_state.hpp"
#include "tests/log/support/test_folder.hpp"
#include "tw/mod.hpp"

#include <gtest/gtest.h>

#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace tw::log_test;
using namespace std::string_literals;

// Gives each test an empty folder of its own as the temporary folder, so the log file found there
// holds only what that test wrote. A test sets the module prefix, logs through tw::mod::log or
// write_log_line, and then reads the file back, either raw through log_text() or line by line
// through bodies(), which checks and strips the time. The prefix is shared by the whole process,
// so it is cleared before and after each test.
class LogLine : public ::testing::Test {
protected:
    void SetUp() override { tw::log::set_log_prefix("", 0); }
    void TearDown() override { tw::log::set_log_prefix("", 0); }

    // The path from folder_ already ends in a separator, so the file name is joined on directly.
    std::wstring log_file() const { return folder_.path() + L"tidewright_mods.log"; }
    // A missing file reads as a marker text, so a failed comparison shows that nothing was written
    // instead of an empty string.
    std::string log_text() const { return read_file(log_file()).value_or("<no file>"); }

    // Every line without its time part, which is checked here.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& line : split_lines(log_text())) {
            EXPECT_TRUE(starts_with_time_part(line)) << line;
            // The time part "HH:MM:SS " is 9 bytes. A shorter line is kept whole, because substr
            // throws when it starts past the end; the check above has already failed the test by
            // then.
            out.push_back(line.size() >= 9 ? line.substr(9) : line);
        }
        return out;
    }

    temp_folder folder_;
    // Must stay below folder_: members are built in declaration order and destroyed in reverse, so
    // the folder exists before the environment points at it and is removed only after the
    // environment is put back.
    scoped_temp_path temp_path_{folder_.path()};
};

TEST_F(LogLine, PrefixEmptyThenSetThenSetAgain) {
    tw::mod::log("before the prefix");
    tw::log::set_log_prefix("mrox_gly", 8);
    tw::mod::log("unloaded (%zu hooks removed)", static_cast<std::size_t>(3));
    // The length argument decides, not the terminator: 5 bytes of this text are "other".
    tw::log::set_log_prefix("other_mod_xyz", 5); // only the first 5 bytes
    tw::mod::log("after");
    tw::log::set_log_prefix("", 0);
    tw::mod::log("cleared");

    const std::string text = log_text();
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    // split_lines drops the line feed, so it is added back: 46 bytes and 1 make the 47 that
    // build_log_line gives for the same message.
    EXPECT_EQ(lines[1].size() + 1, 47u); // the documented example, with its line feed
    EXPECT_EQ(bodies(), (std::vector<std::string>{"before the prefix", "[mrox_gly] unloaded (3 hooks removed)",
                                                  "[other] after", "cleared"}));
    EXPECT_EQ(text.back(), '\n');
    // Lines end in a bare line feed on Windows too; a file opened in text mode would have put a
    // carriage return before it.
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LogLine, EmptyMessageKeepsTimeAndBracketPart) {
    tw::log::set_log_prefix("mrox_gly", 8);
    tw::mod::log("%s", "");
    const std::string text = log_text();
    // 9 bytes of time, 11 of "[mrox_gly] " and the line feed: 21 bytes, with the space after the
    // bracket kept although nothing follows it.
    ASSERT_EQ(text.size(), 9u + 11u + 1u) << text;
    EXPECT_TRUE(starts_with_time_part(text));
    EXPECT_EQ(text.substr(9), "[mrox_gly] \n");
}

TEST_F(LogLine, PercentInTheMessageIsNotFormattedAgain) {
    // The text arrives as an argument and must come out as it went in. If the finished message
    // were used as a format again, %s and %d would read arguments that are not there and %% would
    // shrink to one sign.
    tw::mod::log("%s", "100%s %d %n %% done");
    tw::mod::log("rate %d%%", 50);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"100%s %d %n %% done", "rate 50%"}));
}

TEST_F(LogLine, EmbeddedLineFeedsGiveOneLineWithOneTime) {
    // The message's own last line feed stays and the log adds another, so the text ends in two.
    // The second row has no time of its own, which is why this test reads the raw text and not
    // bodies().
    tw::mod::log("first\nsecond\n");
    const std::string text = log_text();
    EXPECT_TRUE(starts_with_time_part(text));
    EXPECT_EQ(text.substr(9), "first\nsecond\n\n");
}

TEST_F(LogLine, LongMessageIsWrittenWhole) {
    std::string big(64 * 1024, '\0');
    // Every byte is overwritten with a letter, so no NUL is left to end the %s early.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    tw::log::set_log_prefix("m", 1);
    tw::mod::log("%s", big.c_str());
    const std::string text = log_text();
    // 9 for the time, 4 for "[m] ", 65536 for the message and 1 for the line feed: 65550 bytes.
    ASSERT_EQ(text.size(), 9u + 4u + big.size() + 1u);
    EXPECT_EQ(text.substr(9), "[m] " + big + "\n");
}

TEST_F(LogLine, BytesThatAreNotUtf8ReachTheFileUnchanged) {
    // Bytes that never occur in UTF-8, a broken two-byte sequence, an encoded surrogate, an
    // overlong form and one valid character. All pass through as they are: narrow text is not
    // checked or converted, unlike the wide text of %ls.
    const std::string raw = "bad \xff\xfe \xc3\x28 \xed\xa0\x80 \xf0\x80\x80\x80 ok \xc3\xa9";
    tw::log::set_log_prefix("\xfe\xff", 2);
    tw::mod::log("%s", raw.c_str());
    EXPECT_EQ(bodies(), std::vector<std::string>{"[\xfe\xff] " + raw});
}

TEST_F(LogLine, MessageEndsAtItsFirstNul) {
    // %c puts a NUL into the message. The line ends there and "def" is lost, but the line feed
    // still follows.
    tw::mod::log("abc%cdef", '\0');
    EXPECT_EQ(bodies(), std::vector<std::string>{"abc"});
}

TEST_F(LogLine, WriteLogLineAddsNoLineFeedAndNullWritesNothing) {
    // Unlike a null given to tw::mod::log, which leaves a line with an empty message, this one
    // does not even create the file.
    tw::log::write_log_line(nullptr);
    EXPECT_FALSE(file_exists(log_file()));
    tw::log::write_log_line("no line feed %d", 1);
    // The first call left its line open, so this call's time follows directly: "HH:MM:SS no line
    // feed 1HH:MM:SS |next". Each call puts in a time, whether or not the file is at the start of
    // a line.
    tw::log::write_log_line("%s", "|next\n");
    const std::string text = log_text();
    // The first substr below starts at 9 and would throw on a shorter text.
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text.substr(9, 14), "no line feed 1");
    EXPECT_TRUE(starts_with_time_part(text.substr(9 + 14)));
    EXPECT_EQ(text.substr(9 + 14 + 9), "|next\n");
}

TEST_F(LogLine, ExistingFileIsAppendedTo) {
    ASSERT_TRUE(write_file(log_file(), "earlier line\n"));
    tw::mod::log("appended");
    const auto lines = split_lines(log_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1].substr(9), "appended");
}

TEST_F(LogLine, NullFormatGivesAnEmptyMessageLine) {
    tw::log::set_log_prefix("mrox_gly", 8);
    const char* no_format = nullptr;
    tw::mod::log(no_format);
    tw::mod::log("after it");
    EXPECT_EQ(bodies(), (std::vector<std::string>{"[mrox_gly] ", "[mrox_gly] after it"}));
}

TEST_F(LogLine, FileIsFreeBetweenLines) {
    const std::wstring moved = folder_.path() + L"moved.log";
    tw::mod::log("one");
    // No handle stays open after a line: the file can be moved away and deleted.
    ASSERT_TRUE(MoveFileExW(log_file().c_str(), moved.c_str(), 0)) << GetLastError();
    // With the old file moved away, this line creates a new one instead of following the moved
    // file.
    tw::mod::log("two");
    EXPECT_EQ(read_file(moved).value_or("").substr(9), "one\n");
    EXPECT_EQ(bodies(), std::vector<std::string>{"two"});
    ASSERT_TRUE(DeleteFileW(log_file().c_str())) << GetLastError();

    // Another reader and writer that shares both does not keep a line out.
    const HANDLE sharing = CreateFileW(log_file().c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    // CREATE_NEW succeeds only because the file was deleted just before. The handle stays open
    // while "three" is written, so the log's own open has to be compatible with another writer.
    ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
    tw::mod::log("three");
    CloseHandle(sharing);
    EXPECT_EQ(bodies(), std::vector<std::string>{"three"});

    // A holder that lets nobody write: that line is missing, the next one is appended.
    const HANDLE exclusive = CreateFileW(log_file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         0, nullptr);
    // This handle shares reading only, so Windows refuses an open for writing while it lives. The
    // line logged meanwhile is dropped, not kept for later, and the caller gets no error.
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    tw::mod::log("lost");
    CloseHandle(exclusive);
    tw::mod::log("four");
    EXPECT_EQ(bodies(), (std::vector<std::string>{"three", "four"}));
}

TEST_F(LogLine, LineGoesToTheCurrentTemporaryFolder) {
    tw::mod::log("first folder");
    // Declared outside the inner block so that the folder still exists when its file is read,
    // after TMP and TEMP point back at the first one.
    temp_folder second;
    {
        scoped_temp_path moved(second.path());
        // The folder is looked up again for a later line; a path remembered from the first line
        // would send this one to the first folder.
        tw::mod::log("second folder");
    }
    EXPECT_EQ(bodies(), std::vector<std::string>{"first folder"});
    const auto other = read_file(second.path() + L"tidewright_mods.log");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->substr(9), "second folder\n");
}

// Directives that crash the C library's formatter: in this process, on the main thread and on
// a thread with a 1 MiB stack, each gives its line.
TEST_F(LogLine, HugeWidthsAndPrecisionsGiveTheirLine) {
    tw::mod::log("%*d", 3000000, 7);
    // 1 << 20 is 1 MiB. The reservation flag makes that the size of the whole stack; without it
    // the value would only set how much is committed at the start.
    const HANDLE small_stack = CreateThread(
        nullptr, 1 << 20,
        [](void*) -> DWORD {
            tw::mod::log("%*d|%.*f", 1100000, 8, 2000000, 0.5);
            return 0;
        },
        nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(small_stack, nullptr);
    ASSERT_EQ(WaitForSingleObject(small_stack, 60000), WAIT_OBJECT_0);
    // Starts at 1, so a failed GetExitCodeThread cannot pass for the thread's return value of 0.
    DWORD code = 1;
    GetExitCodeThread(small_stack, &code);
    CloseHandle(small_stack);
    EXPECT_EQ(code, 0u);

    const auto lines = bodies();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(2999999, ' ') + "7");
    // Width 1100000 puts 1099999 spaces before the 8. Precision 2000000 gives 0.5 one digit 5 and
    // 1999999 zeros.
    EXPECT_EQ(lines[1], std::string(1099999, ' ') + "8|0." + "5" + std::string(1999999, '0'));
}

// A message of 2 GiB or more cannot be built: its line is the empty message.
TEST_F(LogLine, MessageOf2GiBOrMoreIsEmpty) {
    tw::log::set_log_prefix("m", 1);
    // Each width of 2^30 fits on its own; only their sum, 2^31, reaches the limit. The next call
    // gets there with 2147483647 and one more byte.
    tw::mod::log("%*d%*d", 1 << 30, 1, 1 << 30, 2);
    tw::mod::log("%2147483647d%s", 1, "x");
    tw::mod::log("after");
    EXPECT_EQ(bodies(), (std::vector<std::string>{"[m] ", "[m] ", "[m] after"}));
}

TEST_F(LogLine, WideTextIsWrittenAsUtf8) {
    const wchar_t cafe[] = {L'c', L'a', L'f', 0xE9, 0};
    const wchar_t han[] = {L'x', 0x6F22, L'y', 0};
    // 0xD83D and 0xDE00 are one character in two units, so they must become a single four-byte
    // sequence, not two of three bytes.
    const wchar_t smile[] = {L'[', 0xD83D, 0xDE00, L']', 0};
    const wchar_t path[] = L"C:\\users\\j\\Temp\\\u00e9t\u00e9\\file.txt";
    tw::mod::log("%ls|%ls|%ls", cafe, han, smile);
    // %lc takes a wint_t from the variable arguments, hence the casts.
    tw::mod::log("%lc%lc|%ls", static_cast<wint_t>(0xE9), static_cast<wint_t>(0x6F22), path);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"caf\xc3\xa9|x\xe6\xbc\xa2y|[\xf0\x9f\x98\x80]",
                                                  "\xc3\xa9\xe6\xbc\xa2|C:\\users\\j\\Temp\\\xc3\xa9t\xc3\xa9\\file.txt"}));
}

// %n is refused: the directive is left out and nothing is written through its pointer.
TEST_F(LogLine, PercentNWritesNothing) {
    int count = -1;
    const std::string format = std::string("a%n") + "b";
    tw::mod::log(format.c_str(), &count);
    // A working %n would have stored 1 here, the count of bytes before it.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(bodies(), std::vector<std::string>{"ab"});
}

TEST_F(LogLine, FileMissingFolderLosesOnlyThatLine) {
    {
        // The log does not create the folder. The line is lost without an exception, and the next
        // one, with the folder back in place, is written as usual.
        scoped_temp_path gone(folder_.path() + L"no_such_folder\\");
        tw::mod::log("lost");
    }
    tw::mod::log("kept");
    EXPECT_EQ(bodies(), std::vector<std::string>{"kept"});
}

TEST_F(LogLine, LogPathIsTheTemporaryFolderInUtf8) {
    const std::wstring unusual = folder_.subfolder(L"caf\u00e9 \u6f22 dir.x");
    scoped_temp_path here(unusual);
    // log_path() gives UTF-8 while the file functions take wide paths, so the expected text is
    // converted. The dot in the folder's name must not disturb the file name.
    EXPECT_EQ(tw::log::log_path(), to_utf8(unusual) + "tidewright_mods.log");
    tw::mod::log("in an unusual folder");
    EXPECT_TRUE(file_exists(unusual + L"tidewright_mods.log"));
}

TEST_F(LogLine, NoUsableTemporaryFolderFallsBackToTheCurrentDirectory) {
    // A temporary path of 600 units cannot be returned in 520: the lookup fails.
    const std::wstring too_long = L"C:\\" + std::wstring(600, L'a') + L"\\";
    // GetTempPathW tries these three variables in this order, so all of them have to be unusable.
    scoped_env tmp(L"TMP", too_long), temp(L"TEMP", too_long), profile(L"USERPROFILE", too_long);
    wchar_t probe[520];
    const DWORD r = GetTempPathW(520, probe);
    // The call returns 0 on failure and the needed size when the buffer is too small, so only 1 to
    // 519 means that a folder was found.
    if (r >= 1 && r < 520) GTEST_SKIP() << "this platform still finds a temporary folder";

    EXPECT_EQ(tw::log::log_path(), ".\\tidewright_mods.log");
    wchar_t old_dir[1024] = {};
    GetCurrentDirectoryW(1024, old_dir);
    // The fallback path is relative, so the test's own folder becomes the current one and bodies()
    // finds the file. The old directory is set again before the folder is removed, as Windows does
    // not delete a process's current directory.
    ASSERT_TRUE(SetCurrentDirectoryW(folder_.path().c_str()));
    tw::mod::log("in the current directory");
    SetCurrentDirectoryW(old_dir);
    EXPECT_EQ(bodies(), std::vector<std::string>{"in the current directory"});
}

TEST(ToUtf16, Conversions) {
    EXPECT_EQ(tw::log::to_utf16(""), L"");
    EXPECT_EQ(tw::log::to_utf16("Tidewright Mods"), L"Tidewright Mods");
    EXPECT_EQ(tw::log::to_utf16("caf\xc3\xa9 \xe6\xbc\xa2"), L"caf\u00e9 \u6f22");
    EXPECT_EQ(tw::log::to_utf16("\xf0\x9f\x8c\x8a"), std::wstring({wchar_t(0xD83C), wchar_t(0xDF0A)}));
    // One bad byte becomes one U+FFFD and the text goes on after it. The literal is split because
    // b would otherwise be read as part of the hex escape.
    EXPECT_EQ(tw::log::to_utf16("a\xff" "b"), L"a\uFFFDb");
    // The length comes from the string, not from a terminator, so the NUL is converted like any
    // other character.
    EXPECT_EQ(tw::log::to_utf16("a\0b"s), std::wstring(L"a\0b", 3));
}

TEST(LogLock, LoggingWhileHoldingTheLogLockFailsWithDeadlock) {
    temp_folder folder;
    scoped_temp_path temp_path(folder.path());
    // This thread already owns the lock that logging needs. The second attempt has to throw rather
    // than wait for itself for ever.
    tw::checked_lock held(tw::log::log_lock);
    try {
        tw::mod::log("must not be written");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    // The error comes before the file is opened, so not even an empty one is left.
    EXPECT_FALSE(file_exists(folder.path() + L"tidewright_mods.log"));
}

TEST_F(LogLine, ManyThreadsOneModuleLinesWholeNoneLost) {
    constexpr int threads = 8, lines = 400;
    tw::log::set_log_prefix("threads", 7);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) tw::mod::log("t%d n%d %s end", t, i, std::string(30, 'y').c_str());
        });
    // The file is read only after all threads have ended, so each line that will ever come is
    // there.
    for (auto& w : workers) w.join();

    std::set<std::pair<int, int>> seen;
    for (const auto& body : bodies()) {
        int t = -1, i = -1;
        char tail[64] = {};
        // %63s leaves room for the NUL in tail and stops at the space, so it reads only the run of
        // y. The comparison with the rebuilt line below covers " end" and anything mixed in from
        // another thread.
        ASSERT_EQ(std::sscanf(body.c_str(), "[threads] t%d n%d %63s", &t, &i, tail), 3) << body;
        EXPECT_EQ(body, "[threads] t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(30, 'y') +
                            " end");
        EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << body;
    }
    // The set holds each pair of thread and number once, so 8 * 400 = 3200 entries mean that no
    // line is missing.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
}

} // namespace
