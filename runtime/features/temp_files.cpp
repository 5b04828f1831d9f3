/*
 * Writes mod data to fresh files in the temporary folder and deletes the latest one on clearing.
 * write_temp_file checks its arguments, tries numbered names until one is free, enters the path in
 * temp_files under overrides_lock, writes the bytes and last sets current_temp_file under
 * files_lock. The two locks are taken one after the other, not nested. clear_override_files
 * deletes the current file only; earlier ones stay listed in temp_files, which
 * restore_override_slots deletes when called with a negative argument.
 */
#include "runtime/features/temp_files.hpp"

#include <windows.h>

#include <atomic>
#include <cwchar>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/text_overrides.hpp"

namespace tw::features {

constinit checked_mutex files_lock;
constinit std::vector<file_record> file_records;
constinit std::vector<std::uint64_t> file_values;
std::wstring current_temp_file;

namespace {

constinit std::atomic<std::uint32_t> next_file_number{1};
// Every mod module of the process has its own copy of this counter; the address of one of
// its statics tells the modules' file names apart.
constinit const char module_tag = 0;

// Refuses separators and further dots, so the suffix cannot lead the path out of the folder. The
// dot sits at index 0 and length counts it: ".json" ends with length 5 and passes, "." ends with 1
// and fails, and a 16th character after the dot fails.
bool plain_extension(const char* extension) {
    if (extension == nullptr || extension[0] == '\0') return true;
    if (extension[0] != '.') return false;
    std::size_t length = 1;
    for (; extension[length] != '\0'; ++length) {
        const char c = extension[length];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
        if (!plain || length > 15) return false;
    }
    return length > 1;
}

struct file_handle {
    HANDLE value;
    ~file_handle() {
        if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
};

bool write_all(HANDLE file, const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A successful call that wrote nothing counts as failure; otherwise the loop would not
        // end.
        if (!WriteFile(file, at, chunk, &written, nullptr) || written == 0) return false;
        at += written;
        size -= written;
    }
    return true;
}

} // namespace

void clear_override_files() {
    checked_lock guard(files_lock);
    file_records.clear();
    file_values.clear();
    if (!current_temp_file.empty()) DeleteFileW(current_temp_file.c_str());
    current_temp_file.clear();
}

std::wstring write_temp_file(const void* data, std::size_t size, const char* extension,
                             std::string& error_text) {
    error_text.clear();
    if (data == nullptr && size != 0) {
        error_text = "no data";
        return {};
    }
    if (!plain_extension(extension)) {
        error_text = "the extension is not a plain file extension";
        return {};
    }
    wchar_t folder[MAX_PATH + 1];
    const DWORD folder_length = GetTempPathW(MAX_PATH + 1, folder);
    // With too small a buffer GetTempPathW returns the size it needs, so a value above MAX_PATH
    // means folder was not filled.
    if (folder_length == 0 || folder_length > MAX_PATH) {
        error_text = "the temporary folder is not known";
        return {};
    }
    std::wstring suffix;
    for (const char* c = extension; c != nullptr && *c != '\0'; ++c) suffix.push_back(static_cast<wchar_t>(*c));

    std::wstring path;
    // Set inside the block and read after it: the file is opened without sharing, so its handle
    // must be closed before DeleteFileW can succeed.
    bool written;
    {
        // A name left behind by an earlier process with the same id is skipped, not overwritten.
        file_handle file{INVALID_HANDLE_VALUE};
        for (int attempt = 0; attempt < 100 && file.value == INVALID_HANDLE_VALUE; ++attempt) {
            wchar_t name[64];
            std::swprintf(name, 64, L"tw_mods_%lu_%llx_%lu", GetCurrentProcessId(),
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&module_tag)),
                          static_cast<unsigned long>(next_file_number.fetch_add(1)));
            path.assign(folder, folder_length);
            path += name;
            path += suffix;
            file.value = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            // Only a taken name is worth another number; other errors would recur.
            if (file.value == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
        }
        if (file.value == INVALID_HANDLE_VALUE) {
            error_text = "the temporary file could not be created";
            return {};
        }
        {
            // Recorded at once, so that shutdown deletes it whatever happens next.
            checked_lock guard(overrides_lock);
            temp_files.push_back(path);
        }
        written = write_all(file.value, data, size);
    }
    if (!written) {
        DeleteFileW(path.c_str());
        error_text = "the temporary file could not be written";
        return {};
    }
    checked_lock guard(files_lock);
    current_temp_file = path;
    return path;
}

} // namespace tw::features
