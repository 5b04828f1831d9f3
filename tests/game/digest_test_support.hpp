#pragma once
// Helpers shared by the digest, signature and memory tests: the generated fixture files,
// a temporary folder per test, and a readable page followed by an inaccessible one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace tw::game::testing {

// The build tree is a Linux path; a Windows process under Wine sees it on drive Z:.
inline std::filesystem::path host_path(std::string path) {
#ifdef _WIN32
    if (!path.empty() && path.front() == '/') {
        for (char& c : path) {
            if (c == '/') {
                c = '\\';
            }
        }
        path = "Z:" + path;
    }
#endif
    return std::filesystem::path(path);
}

inline std::filesystem::path fixture_dir() { return host_path(TW_DIGEST_FIXTURE_DIR); }

struct fixture_file {
    std::size_t size = 0;
    std::string expected_hex; // hashlib's digest
    std::filesystem::path path;
};

inline std::vector<fixture_file> load_fixtures() {
    std::vector<fixture_file> files;
    std::ifstream list(fixture_dir() / "expected.txt");
    fixture_file f;
    while (list >> f.size >> f.expected_hex) {
        f.path = fixture_dir() / ("size_" + std::to_string(f.size) + ".bin");
        files.push_back(f);
    }
    return files;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder for one test, removed with everything in it afterwards.
class temp_folder {
public:
    temp_folder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "tw_digest_";
#ifdef _WIN32
        name += std::to_string(GetCurrentProcessId());
#else
        name += std::to_string(getpid());
#endif
        name += "_";
        name += info != nullptr ? info->name() : "test";
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Two pages: the first readable and writable, the second inaccessible, so a read one byte
// past the first page faults.
class guarded_page {
public:
    guarded_page() {
#ifdef _WIN32
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (base_ == nullptr || !VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old)) {
            throw std::runtime_error("guarded_page: VirtualAlloc/VirtualProtect failed");
        }
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("guarded_page: mmap failed");
        }
        base_ = static_cast<std::uint8_t*>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
            throw std::runtime_error("guarded_page: mprotect failed");
        }
#endif
    }
    ~guarded_page() {
#ifdef _WIN32
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * page_);
#endif
    }
    guarded_page(const guarded_page&) = delete;
    guarded_page& operator=(const guarded_page&) = delete;

    // One past the last readable byte.
    std::uint8_t* readable_end() const { return base_ + page_; }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t page_ = 0;
};

} // namespace tw::game::testing
