// The platform check and the log file's append mutex seen from another process: lines take
// the mutex under Wine (and while the platform is not known), never on Windows; a holder that
// never lets go delays only the writers of its own log file, by one bounded wait.
#include "runtime/log/log_file.hpp"
#include "tests/log/support/child_process.hpp"
#include "tests/log/support/test_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace {

using namespace tw::log_test;

struct child_run {
    std::optional<DWORD> exit_code;
    std::map<std::string, std::string> results;
    std::optional<std::string> log;
};

child_run run_append_child(const temp_folder& folder, const std::wstring& platform, const std::wstring& tmp) {
    const std::wstring results = folder.path() + platform + L".results";
    child_run r;
    r.exit_code = run_child(executable_folder() + L"log_append_child.exe", platform + L" \"" + results + L"\"",
                            {{L"TMP", tmp}, {L"TEMP", tmp}});
    r.results = read_results(results);
    r.log = read_file(tmp + L"tidewright_mods.log");
    return r;
}

std::string value(const child_run& r, const char* key) {
    const auto it = r.results.find(key);
    return it == r.results.end() ? "<missing>" : it->second;
}

void expect_five_lines(const child_run& r) {
    ASSERT_TRUE(r.log.has_value());
    const auto lines = split_lines(*r.log);
    ASSERT_EQ(lines.size(), 5u) << *r.log;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(starts_with_time_part(lines[i])) << lines[i];
        EXPECT_EQ(lines[i].substr(9), "append line " + std::to_string(i));
    }
}

// Owns the append mutex of the log file at path, for the scope, on the calling thread.
class stuck_holder {
public:
    explicit stuck_holder(const std::wstring& log_path) {
        wchar_t name[64];
        if (tw::log::append_mutex_name_for(log_path.c_str(), name, 64)) mutex_ = CreateMutexW(nullptr, TRUE, name);
        owned_ = mutex_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    }
    ~stuck_holder() {
        if (owned_) ReleaseMutex(mutex_);
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }
    stuck_holder(const stuck_holder&) = delete;
    stuck_holder& operator=(const stuck_holder&) = delete;
    bool owned() const { return owned_; }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

struct platform_case {
    const char* name;
    const wchar_t* platform;
    const char* needs_lock;
};

void PrintTo(const platform_case& c, std::ostream* os) { *os << c.name; }

class AppendPlatform : public ::testing::TestWithParam<platform_case> {};

// The answer decides whether a line touches the mutex at all: on Windows no mutex is made, so
// a line is exactly open, write, close.
TEST_P(AppendPlatform, LinesTakeTheMutexOnlyWhereAppendsNeedIt) {
    const platform_case& c = GetParam();
    temp_folder folder;
    const child_run r = run_append_child(folder, c.platform, folder.subfolder(L"tmp"));
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "ntdll_exports"), "1") << "these tests run under Wine";
    EXPECT_EQ(value(r, "self_exports"), "0");
    EXPECT_EQ(value(r, "needs_lock"), c.needs_lock);
    EXPECT_EQ(value(r, "mutex_exists"), c.needs_lock);
    EXPECT_EQ(value(r, "timeouts"), "0");
    expect_five_lines(r);
}

INSTANTIATE_TEST_SUITE_P(Answers, AppendPlatform,
                         ::testing::Values(platform_case{"learnt_from_ntdll", L"learnt", "1"},
                                           platform_case{"windows", L"windows", "0"},
                                           platform_case{"module_exporting_wine_get_version", L"fake_wine", "1"},
                                           platform_case{"not_learnt_yet", L"unknown", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct holder_case {
    const char* name;
    const wchar_t* platform;
    bool same_file;
    const char* timeouts;
};

void PrintTo(const holder_case& c, std::ostream* os) { *os << c.name; }

class StuckHolder : public ::testing::TestWithParam<holder_case> {};

// This test process holds a mutex for good while the child logs: the one of the child's own
// log file, or the one of another log file.
TEST_P(StuckHolder, DelaysOnlyWritersOfItsOwnFileByOneBoundedWait) {
    const holder_case& c = GetParam();
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    const std::wstring elsewhere = folder.subfolder(L"elsewhere");
    const stuck_holder holder((c.same_file ? tmp : elsewhere) + L"tidewright_mods.log");
    ASSERT_TRUE(holder.owned());

    const child_run r = run_append_child(folder, c.platform, tmp);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "timeouts"), c.timeouts);
    const long first_line_ms = std::strtol(value(r, "first_line_ms").c_str(), nullptr, 10);
    // Where it waits, the first line waits about 1 s and is then written anyway; the later
    // ones do not wait (the back-off).
    if (std::string(c.timeouts) == "1") {
        EXPECT_GE(first_line_ms, 900);
    }
    EXPECT_LT(first_line_ms, 1900) << "more than one bounded wait";
    expect_five_lines(r);
}

INSTANTIATE_TEST_SUITE_P(Holders, StuckHolder,
                         ::testing::Values(holder_case{"same_file_under_wine", L"learnt", true, "1"},
                                           holder_case{"other_file_under_wine", L"learnt", false, "0"},
                                           holder_case{"same_file_on_windows", L"windows", true, "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
