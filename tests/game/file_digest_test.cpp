// sha256_file on files on disk: the generated files, folders, missing files, and (on
// Windows) files that other handles hold open.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/game/file_digest.hpp"
#include "tests/game/digest_test_support.hpp"

namespace tw::game {
namespace {

using testing::load_fixtures;
using testing::temp_folder;

TEST(sha256_file, matches_hashlib_for_every_generated_file) {
    const auto fixtures = load_fixtures();
    // A missing list file loads as an empty list, and the loops below would then pass without
    // hashing anything.
    ASSERT_GE(fixtures.size(), 10u) << "fixture list missing: " << testing::fixture_dir();
    // Both engines must give the same published digest, so neither is merely checked against the
    // other.
    for (const auto engine : {sha256_engine::automatic, sha256_engine::portable}) {
        for (const auto& f : fixtures) {
            // Both strings start with old text to show that a successful call replaces the digest
            // and also empties the error.
            std::string digest = "stale", error = "stale";
            EXPECT_TRUE(sha256_file(f.path.wstring(), digest, error, engine)) << error;
            EXPECT_EQ(digest, f.expected_hex) << "size " << f.size;
            EXPECT_EQ(error, "");
        }
    }
}

TEST(sha256_file, empty_file_gives_the_digest_of_nothing) {
    temp_folder folder;
    const auto path = folder.path() / "empty.bin";
    // Opening and closing the stream at once leaves a file of zero bytes on disk.
    std::ofstream(path, std::ios::binary).close();
    std::string digest, error = "stale";
    ASSERT_TRUE(sha256_file(path.wstring(), digest, error)) << error;
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(error, "");
}

TEST(sha256_file, folder_and_missing_file_are_not_readable) {
    temp_folder folder;
    // Four different reasons to fail share one error text: a folder, a missing file, a missing
    // parent folder and an empty path. The old digest must be cleared each time, so a caller can't
    // take it for this file's.
    const std::filesystem::path cases[] = {
        folder.path(),
        folder.path() / "missing.bin",
        folder.path() / "no_such_folder" / "missing.bin",
        std::filesystem::path(),
    };
    for (const auto& path : cases) {
        std::string digest = "stale", error;
        EXPECT_FALSE(sha256_file(path.wstring(), digest, error)) << path;
        EXPECT_EQ(error, "file not readable") << path;
        EXPECT_EQ(digest, "") << path;
    }
}

#ifndef _WIN32
TEST(sha256_file, name_without_narrow_spelling_is_not_readable_rather_than_thrown) {
    // Natively the wide name goes through the C locale, which has no spelling for it.
    temp_folder folder;
    const auto name = folder.path().wstring() + L"/\u6f22\u5b57_missing.bin";
    std::string digest = "stale", error;
    // Starts as true so that a call that throws, and so never assigns it, fails the check below as
    // well.
    bool ok = true;
    EXPECT_NO_THROW(ok = sha256_file(name, digest, error));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "file not readable");
    EXPECT_EQ(digest, "");
}
#endif

#ifdef _WIN32

TEST(sha256_file, wide_file_name_reaches_the_system_unchanged) {
    temp_folder folder;
    const std::wstring name = L"\u00fcbung_\u6f22\u5b57_\u0436.bin";
    const auto path = folder.path() / name;
    {
        // The inner block closes the stream, so the three bytes are on disk before the file is
        // hashed.
        std::ofstream out(path, std::ios::binary);
        out << "abc";
    }
    // Separates a file that could not be created under this name from one that sha256_file could
    // not find.
    ASSERT_TRUE(std::filesystem::exists(path));
    std::string digest, error;
    ASSERT_TRUE(sha256_file(path.wstring(), digest, error)) << error;
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Closes the handle even when an ASSERT leaves the test early. Declare it after the temp_folder:
// it is then destroyed first, and the folder can be removed without an open file in it.
struct win_handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~win_handle() {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};

// Adding i >> 8 keeps the 256-byte blocks from being alike: byte 0 is 0 and byte 256 is 1. Blocks
// read twice or in the wrong order within 65536 bytes therefore change the digest; after that the
// sequence repeats.
std::vector<std::uint8_t> some_bytes(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    }
    return data;
}

// Another handle already has the file open: whether it lets us in depends on its access
// and sharing, as the system decides.
TEST(sha256_file, file_open_elsewhere_is_hashed_unless_readers_are_denied) {
    struct open_case {
        const char* name;
        DWORD access;
        DWORD share;
        bool readable;
    };
    // Two conditions meet here. The holder must share reading, which the last two rows don't, and
    // sha256_file's own open must tolerate a handle that has write access, which the first three
    // rows need.
    const open_case cases[] = {
        {"writer sharing reading and writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         true},
        {"writer sharing reading only", GENERIC_WRITE, FILE_SHARE_READ, true},
        {"reader and writer sharing everything", GENERIC_READ | GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"reader sharing nothing", GENERIC_READ, 0, false},
        {"writer sharing writing only", GENERIC_WRITE, FILE_SHARE_WRITE, false},
    };
    const auto data = some_bytes(200000);
    // Computed from memory, so the test compares reading through a file with hashing the same
    // bytes directly.
    const std::string expected = to_hex(sha256_of(data.data(), data.size()));
    for (const auto& c : cases) {
        // The folder's name comes from the process and the test, so each round uses the same path
        // again and relies on the round before having closed and removed its file.
        temp_folder folder;
        const auto path = folder.path() / "held.bin";
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data.data()),
                      static_cast<std::streamsize>(data.size()));
        }
        win_handle other;
        other.h = CreateFileW(path.c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other.h, INVALID_HANDLE_VALUE) << c.name << ": " << GetLastError();
        std::string digest = "stale", error;
        const bool ok = sha256_file(path.wstring(), digest, error);
        EXPECT_EQ(ok, c.readable) << c.name;
        if (c.readable) {
            EXPECT_EQ(digest, expected) << c.name;
            EXPECT_EQ(error, "") << c.name;
        } else {
            EXPECT_EQ(digest, "") << c.name;
            EXPECT_EQ(error, "file not readable") << c.name;
        }
    }
}

// A writer that keeps appending while we hash: the content seen at open time plus whatever
// was written before our last read; the call succeeds either way.
TEST(sha256_file, file_being_written_by_a_held_handle_is_hashed_as_written_so_far) {
    temp_folder folder;
    const auto path = folder.path() / "growing.bin";
    win_handle writer;
    // Sharing for reading is what lets the hash open the file while this handle stays open.
    writer.h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer.h, INVALID_HANDLE_VALUE) << GetLastError();
    const auto data = some_bytes(150001);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer.h, data.data(), static_cast<DWORD>(data.size()), &written,
                          nullptr));
    ASSERT_EQ(written, data.size());
    std::string digest, error;
    ASSERT_TRUE(sha256_file(path.wstring(), digest, error)) << error;
    // Writing and hashing take turns on one thread, so the expected content is exact: 150001 bytes
    // now, 151001 after the next write.
    EXPECT_EQ(digest, to_hex(sha256_of(data.data(), data.size())));

    // The handle's file position is still at the end of the first write, so these 1000 bytes are
    // appended.
    ASSERT_TRUE(WriteFile(writer.h, data.data(), 1000, &written, nullptr));
    std::vector<std::uint8_t> longer = data;
    longer.insert(longer.end(), data.begin(), data.begin() + 1000);
    ASSERT_TRUE(sha256_file(path.wstring(), digest, error)) << error;
    EXPECT_EQ(digest, to_hex(sha256_of(longer.data(), longer.size())));
}

// The other end of a pipe hangs up while we read: ReadFile fails part-way (not the end of
// the stream a closed pipe gives), and the failure must come back as a result, not thrown.
TEST(sha256_file, pipe_disconnected_while_reading_is_a_read_error) {
    // The process number keeps test processes running at the same time off each other's pipe.
    const std::wstring name = L"\\\\.\\pipe\\tw_digest_" + std::to_wstring(GetCurrentProcessId());
    win_handle server;
    server.h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    ASSERT_NE(server.h, INVALID_HANDLE_VALUE) << GetLastError();

    std::string digest = "stale", error;
    bool ok = true;
    // Needs its own thread, since ConnectNamedPipe waits for a client to open the pipe and the
    // hash then waits for data from this side.
    std::thread reader([&] { ok = sha256_file(name, digest, error); });
    const BOOL connected = ConnectNamedPipe(server.h, nullptr);
    // If the reader opens the pipe before ConnectNamedPipe is called, the call returns false with
    // ERROR_PIPE_CONNECTED, which is still a connection.
    ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
    const auto data = some_bytes(1000);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(server.h, data.data(), static_cast<DWORD>(data.size()), &written,
                          nullptr));
    // Gives the reader time to take the 1000 bytes and wait in its next read, because
    // disconnecting discards whatever is still unread.
    Sleep(100);
    ASSERT_TRUE(DisconnectNamedPipe(server.h)) << GetLastError();
    // The thread writes ok, digest and error by reference, so they may be looked at only after the
    // join.
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "read error");
    // Bytes had already been sent when the read failed, yet no digest of a partial stream may come
    // back.
    EXPECT_EQ(digest, "");
}

#else

// Reading this process's memory file at offset 0 fails (nothing is mapped there) once the
// file is open: a read error, not an exception.
TEST(sha256_file, failing_read_after_open_is_a_read_error) {
    std::string digest = "stale", error;
    bool ok = true;
    EXPECT_NO_THROW(ok = sha256_file(L"/proc/self/mem", digest, error));
    EXPECT_FALSE(ok);
    // This text, not "file not readable", shows that the open succeeded and a later read failed.
    EXPECT_EQ(error, "read error");
    EXPECT_EQ(digest, "");
}

#endif

} // namespace
} // namespace tw::game
