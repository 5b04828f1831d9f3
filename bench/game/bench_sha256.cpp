// Throughput of sha256_file on one file, and of each block engine on the same bytes in
// memory. Prints one "key=value" line per measurement for run_bench_sha256.sh.
//   bench_sha256 <file> [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/game/file_digest.hpp"
#include "runtime/game/sha256.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Bytes per millisecond divided by 1000 is decimal megabytes per second: 50000000 bytes in 100 ms
// give 500. A time of 0 yields 0 instead of a division by zero.
double mb_per_s(std::uint64_t bytes, double ms) { return ms > 0 ? bytes / 1e3 / ms : 0; }

struct timing {
    double best_ms = 1e300;
    double median_ms = 0;
};

// Needs repeats of at least 1, as front() of an empty vector is undefined. The median is the
// element at size / 2: the third of five sorted times, but the slower one of two.
template <typename Work>
timing measure(int repeats, Work&& work) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const auto start = clock_type::now();
        work();
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

void print(const char* what, std::uint64_t bytes, const timing& t) {
    std::printf("%s best_ms=%.2f median_ms=%.2f best_mb_s=%.0f\n", what, t.best_ms, t.median_ms,
                mb_per_s(bytes, t.best_ms));
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_sha256 <file> [repeats]\n");
        return 2;
    }
    const std::wstring path = argv[1];
    // The argument is narrowed character by character, which is enough for digits. Text that is
    // not a number parses as 0 and is raised to 1, so measure always has a sample.
    const int repeats = argc > 2 ? std::max(1, std::atoi(std::string(argv[2], argv[2] + wcslen(argv[2])).c_str())) : 5;

    std::string digest, error;
    // This untimed run gives the reference digest that the later file runs are compared with.
    if (!tw::game::sha256_file(path, digest, error)) {
        std::fprintf(stderr, "sha256_file failed: %s\n", error.c_str());
        return 1;
    }
    std::vector<char> bytes;
    {
        // Binary mode keeps line endings and 0x1A bytes unchanged, so the buffer matches the file.
        // The block closes the stream before any timing starts.
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::uint64_t size = bytes.size();
    const bool sha_ni = tw::game::sha_ni_supported();
    std::printf("file_bytes=%llu sha_ni=%d digest=%s\n", static_cast<unsigned long long>(size),
                sha_ni ? 1 : 0, digest.c_str());

    std::string again;
    print("sha256_file", size, measure(repeats, [&] {
              tw::game::sha256_file(path, again, error);
          }));
    // Each run overwrites again, so this compares the digest left by the last one.
    if (again != digest) {
        std::fprintf(stderr, "digest changed between runs\n");
        return 1;
    }
    // At most three runs, so the default of 5 becomes 3, while a request for 2 stays 2.
    print("sha256_file_portable", size, measure(std::min(repeats, 3), [&] {
              tw::game::sha256_file(path, again, error, tw::game::sha256_engine::portable);
          }));
    if (again != digest) {
        std::fprintf(stderr, "portable engine disagrees\n");
        return 1;
    }
    // Without the CPU's SHA instructions this engine cannot run, so the memory_sha_ni line is then
    // absent from the output.
    if (sha_ni) {
        print("memory_sha_ni", size, measure(repeats, [&] {
                  (void)tw::game::sha256_of(bytes.data(), bytes.size(),
                                            tw::game::sha256_engine::sha_ni);
              }));
    }
    print("memory_portable", size, measure(std::min(repeats, 3), [&] {
              (void)tw::game::sha256_of(bytes.data(), bytes.size(),
                                        tw::game::sha256_engine::portable);
          }));
    return 0;
}
