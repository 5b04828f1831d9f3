// The process's shared digest record: a named section and the named mutex that guards it.
#include "runtime/game/shared_digest.hpp"

#include <windows.h>

#include <memory>

#include "runtime/core/unique_handle.hpp"
#include "runtime/game/file_digest.hpp"
#include "runtime/game/shared_digest_record.hpp"

namespace tw::game {
namespace {

constexpr DWORD chunk_size = 65536;
// The first module reads the file while it holds the lock, and the others wait for that
// rather than read it as well. A holder slower than this (a machine under heavy load) is
// passed over: the waiter hashes by itself and leaves the record alone.
constexpr DWORD lock_wait_ms = 10000;
constexpr std::size_t name_capacity = 64;

std::optional<file_identity> identity_of(HANDLE file) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
    file_identity id;
    id.volume_serial = info.dwVolumeSerialNumber;
    id.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.last_write_time = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
    return id;
}

// Whether the file behind the handle still has the size and write time it had: its volume
// and file id cannot change while the handle is open. Much cheaper under Wine than the whole
// identity, whose volume serial number is a slow question there.
bool unchanged_since(HANDLE file, const file_identity& before) noexcept {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    return GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
           GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
           static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart) == before.last_write_time &&
           static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) == before.size;
}

// The whole file from its start, read through the handle whose identity was taken.
bool hash_handle(HANDLE file, sha256_digest& digest) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
    sha256 hash;
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_size);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.get(), chunk_size, &read, nullptr)) return false;
        if (read == 0) break;
        hash.update(buffer.get(), read);
    }
    digest = hash.finish();
    return true;
}

// The record's section and lock, opened or made; a copy that made them keeps its handles
// for the rest of the process (the platform drops a name with its last handle), so that
// modules loaded later, also after this one is gone, find the record.
// Those that only look (make: false) open what exists and keep nothing.
class record_access {
public:
    explicit record_access(bool make) noexcept {
        const DWORD pid = GetCurrentProcessId();
        wchar_t name[name_capacity];
        if (!shared_digest_lock_name(pid, name, name_capacity)) return;
        lock_ = make ? CreateMutexW(nullptr, FALSE, name) : OpenMutexW(SYNCHRONIZE, FALSE, name);
        keep_lock_ = make && lock_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
        if (lock_ == nullptr || !shared_digest_section_name(pid, name, name_capacity)) return;
        section_ = make ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                             sizeof(shared_digest_record), name)
                        : OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
        keep_section_ = make && section_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
        if (section_ == nullptr) return;
        // A section of that name made smaller by anything else does not map at this size.
        view_ = static_cast<shared_digest_record*>(
            MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(shared_digest_record)));
    }
    ~record_access() {
        if (held_) ReleaseMutex(lock_);
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (section_ != nullptr && !keep_section_) CloseHandle(section_);
        if (lock_ != nullptr && !keep_lock_) CloseHandle(lock_);
    }
    record_access(const record_access&) = delete;
    record_access& operator=(const record_access&) = delete;

    // The record with its lock held, or null when it cannot be had in time.
    shared_digest_record* lock(DWORD wait_ms) noexcept {
        if (view_ == nullptr) return nullptr;
        if (!held_) {
            const DWORD r = WaitForSingleObject(lock_, wait_ms);
            // A holder that ended while it wrote leaves a record that does not validate.
            held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        }
        return held_ ? view_ : nullptr;
    }

private:
    HANDLE lock_ = nullptr;
    HANDLE section_ = nullptr;
    shared_digest_record* view_ = nullptr;
    bool keep_lock_ = false;
    bool keep_section_ = false;
    bool held_ = false;
};

HANDLE open_for_hashing(const std::wstring& path) noexcept {
    // Sharing as sha256_file does: other handles may read and write the file meanwhile.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

} // namespace

bool shared_file_digest(const std::wstring& path, std::string& digest_hex, std::string& error, bool* hashed) {
    digest_hex.clear();
    error.clear();
    if (hashed != nullptr) *hashed = false;
    const unique_handle file(open_for_hashing(path));
    if (!file.valid()) {
        error = "file not readable";
        return false;
    }
    const DWORD pid = GetCurrentProcessId();
    const std::optional<file_identity> before = identity_of(file.get());
    record_access access(true);
    shared_digest_record* record = before ? access.lock(lock_wait_ms) : nullptr;
    if (record != nullptr) {
        // Copied out first: the checks and the use see the same bytes.
        const shared_digest_record seen = *record;
        if (const auto digest = trusted_digest(seen, pid, *before)) {
            digest_hex = to_hex(*digest);
            return true;
        }
    }

    sha256_digest digest;
    const bool read_whole = hash_handle(file.get(), digest);
    if (hashed != nullptr) *hashed = true;
    if (record != nullptr) ++record->hash_passes;
    if (!read_whole) {
        error = "read error";
        return false;
    }
    // Published only when the file stayed as it was while it was read.
    if (record != nullptr && unchanged_since(file.get(), *before)) seal_record(*record, pid, *before, digest);
    digest_hex = to_hex(digest);
    return true;
}

shared_digest_state read_shared_digest(const std::wstring& path) {
    shared_digest_state state;
    record_access access(false);
    const shared_digest_record* record = access.lock(lock_wait_ms);
    if (record == nullptr) return state;
    const shared_digest_record seen = *record;
    state.present = true;
    state.hash_passes = seen.hash_passes;
    const unique_handle file(open_for_hashing(path));
    const std::optional<file_identity> now = file.valid() ? identity_of(file.get()) : std::nullopt;
    if (now) {
        if (const auto digest = trusted_digest(seen, GetCurrentProcessId(), *now)) {
            state.valid_for_path = true;
            state.digest_hex = to_hex(*digest);
        }
    }
    return state;
}

void discard_shared_digest() noexcept {
    record_access access(false);
    if (shared_digest_record* record = access.lock(lock_wait_ms)) {
        const std::uint64_t passes = record->hash_passes;
        *record = shared_digest_record{};
        record->hash_passes = passes;
    }
}

} // namespace tw::game
