// The log file's append mutex as another writer sees it, under Wine (the platform learnt as the
// worker thread learns it): a line is written only while the runtime holds it, a holder that
// never lets go delays one line by the bounded wait and then none for a while, and an
// abandoned mutex is taken over and given back.
#include "runtime/log/append_platform.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/log_file.hpp"
#include "tests/log/support/test_folder.hpp"
#include "tw/mod.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace tw::log_test;

class AppendMutex : public ::testing::Test {
protected:
    void SetUp() override {
        tw::log::set_log_prefix("", 0);
        tw::log::learn_append_platform();
        ASSERT_TRUE(tw::log::appends_need_lock()) << "these tests run under Wine";
        wchar_t name[64];
        ASSERT_TRUE(tw::log::append_mutex_name_for((folder_.path() + L"tidewright_mods.log").c_str(), name, 64));
        mutex_ = CreateMutexW(nullptr, FALSE, name);
        ASSERT_NE(mutex_, nullptr);
    }
    void TearDown() override {
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }

    std::string log_text() const { return read_file(folder_.path() + L"tidewright_mods.log").value_or(""); }

    // Runs body on a thread of its own while that thread holds the mutex.
    template <typename Body>
    std::thread holder(Body body) {
        return std::thread([this, body] {
            ASSERT_EQ(WaitForSingleObject(mutex_, 5000), WAIT_OBJECT_0);
            body();
            ReleaseMutex(mutex_);
        });
    }

    temp_folder folder_;
    scoped_temp_path temp_path_{folder_.path()};
    HANDLE mutex_ = nullptr;
};

TEST_F(AppendMutex, LineWaitsForAnotherHolder) {
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other = holder([&] {
        SetEvent(held);
        WaitForSingleObject(release, 5000);
    });
    WaitForSingleObject(held, 5000);

    std::thread writer([] { tw::mod::log("written after the other writer"); });
    Sleep(100); // within the line's bounded wait
    EXPECT_EQ(log_text(), "") << "the line went to the file while another writer held the mutex";
    SetEvent(release);
    writer.join();
    other.join();
    EXPECT_NE(log_text().find("written after the other writer\n"), std::string::npos);
    CloseHandle(held);
    CloseHandle(release);
}

// One time-out, then lines stop waiting for a while (they are written all the same), then
// they wait again: a stuck holder elsewhere costs one wait per back-off, not one per line,
// and that wait holds a mod's start back by well under a second.
TEST_F(AppendMutex, HolderThatNeverLetsGoDelaysOneLineByTheBoundedWaitThenNoneForAWhile) {
    using clock = std::chrono::steady_clock;
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread stuck = holder([&] {
        SetEvent(held);
        WaitForSingleObject(release, 60000);
    });
    WaitForSingleObject(held, 5000);

    const std::uint64_t timeouts_before = tw::log::append_lock_timeouts();
    auto start = clock::now();
    tw::mod::log("written anyway");
    const auto first_wait = clock::now() - start;
    const auto timed_out_at = clock::now();
    const std::uint64_t after_first = tw::log::append_lock_timeouts();
    for (int i = 0; i < 4; ++i) tw::mod::log("no wait %d", i);
    const std::uint64_t after_four = tw::log::append_lock_timeouts();

    // The back-off (5 s from the time-out) is over: the next line waits again.
    std::this_thread::sleep_until(timed_out_at + std::chrono::milliseconds(5500));
    start = clock::now();
    tw::mod::log("waited again");
    const auto wait_again = clock::now() - start;
    const std::uint64_t after_again = tw::log::append_lock_timeouts();
    SetEvent(release);
    stuck.join();

    EXPECT_EQ(after_first, timeouts_before + 1) << "the first line did not wait for the mutex";
    EXPECT_GE(first_wait, std::chrono::milliseconds(900)); // the wait of about 1 s
    EXPECT_LT(first_wait, std::chrono::milliseconds(1900)) << "more than one bounded wait";
    EXPECT_EQ(after_four, after_first) << "each line waited for the stuck holder";
    EXPECT_EQ(after_again, after_first + 1) << "lines never waited for the mutex again";
    EXPECT_GE(wait_again, std::chrono::milliseconds(900));
    const std::string text = log_text();
    for (const char* line : {"written anyway\n", "no wait 0\n", "no wait 3\n", "waited again\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    CloseHandle(held);
    CloseHandle(release);
}

TEST_F(AppendMutex, AbandonedMutexIsTakenOverAndReleased) {
    std::thread([this] { ASSERT_EQ(WaitForSingleObject(mutex_, 5000), WAIT_OBJECT_0); }).join();
    // Its owner ended without releasing it: the next line's wait reports it abandoned.
    tw::mod::log("after an abandoned holder");
    EXPECT_NE(log_text().find("after an abandoned holder\n"), std::string::npos);

    DWORD r = WAIT_FAILED;
    std::thread([&] {
        // Other test processes may hold the family-wide mutex for a moment.
        r = WaitForSingleObject(mutex_, 2000);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(mutex_);
    }).join();
    EXPECT_EQ(r, WAIT_OBJECT_0) << "the logging thread kept the mutex";
}

} // namespace
