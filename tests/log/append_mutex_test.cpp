// The family's append mutex as another writer sees it: a line is written only while the
// runtime holds it, a holder that never lets go delays one line by the bounded wait and then
// none for a while, and an abandoned mutex is taken over and given back.
#include "runtime/log/log.hpp"
#include "runtime/log/log_names.hpp"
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
        mutex_ = CreateMutexW(nullptr, FALSE, tw::log::append_mutex_name);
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
    Sleep(300);
    EXPECT_EQ(log_text(), "") << "the line went to the file while another writer held the mutex";
    SetEvent(release);
    writer.join();
    other.join();
    EXPECT_NE(log_text().find("written after the other writer\n"), std::string::npos);
    CloseHandle(held);
    CloseHandle(release);
}

// One time-out, then lines stop waiting for a while (they are written all the same), then
// they wait again: a stuck holder elsewhere costs one wait per back-off, not one per line.
TEST_F(AppendMutex, HolderThatNeverLetsGoDelaysOneLineByTheBoundedWaitThenNoneForAWhile) {
    using clock = std::chrono::steady_clock;
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread stuck = holder([&] {
        SetEvent(held);
        WaitForSingleObject(release, 60000);
    });
    WaitForSingleObject(held, 5000);

    auto start = clock::now();
    tw::mod::log("written anyway");
    const auto first_wait = clock::now() - start;
    const auto timed_out_at = clock::now();
    start = clock::now();
    for (int i = 0; i < 4; ++i) tw::mod::log("no wait %d", i);
    const auto four_lines = clock::now() - start;

    // The back-off (5 s from the time-out) is over: the next line waits again.
    std::this_thread::sleep_until(timed_out_at + std::chrono::milliseconds(5500));
    start = clock::now();
    tw::mod::log("waited again");
    const auto wait_again = clock::now() - start;
    SetEvent(release);
    stuck.join();

    EXPECT_GE(first_wait, std::chrono::milliseconds(900)); // the wait of about 1000 ms
    EXPECT_LT(first_wait, std::chrono::seconds(10));
    EXPECT_LT(four_lines, std::chrono::milliseconds(2000)) << "each line waited for the stuck holder";
    EXPECT_GE(wait_again, std::chrono::milliseconds(900)) << "lines never waited for the mutex again";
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
