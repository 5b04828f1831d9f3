// The built stand-in executables are the ones whose digests data/digests.txt records (the
// module's mapping expects exactly these files).
#include <gtest/gtest.h>

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;

// Hashes each built executable with the Windows CNG API and compares the lower-case hex digest
// with the line for its kind in digests.txt. If the provider or the hash call fails, the helper
// returns a short phrase instead of a digest, and no such phrase equals a 64-digit digest, so the
// comparison fails visibly.
std::string sha256_hex(const std::string& bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    unsigned char digest[32] = {};
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "no sha256";
    const bool ok = BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                               static_cast<ULONG>(bytes.size()), digest, sizeof digest) == 0;
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) return "hash failed";
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

TEST(image_digest, the_built_executables_have_the_recorded_digests) {
    const std::string digests = read_text_file(windows_path(std::string(TW_STANDIN_DATA_DIR) + "/digests.txt"));
    const auto lines = split_lines(digests);
    ASSERT_EQ(lines.size(), 2u) << digests;
    struct build {
        const char* kind;
        const wchar_t* exe;
    };
    for (const build& b : {build{"client", L"tidewright64.exe"}, build{"server", L"server64.exe"}}) {
        const std::string image = read_text_file(bin_dir() + L"\\" + b.exe);
        ASSERT_GT(image.size(), 4096u) << b.kind;
        const auto line = lines_with_prefix(digests, std::string(b.kind) + " ");
        // Exactly one line per kind: with none, line[0] below would be out of range, and with two
        // the record would be ambiguous.
        ASSERT_EQ(line.size(), 1u) << digests;
        EXPECT_EQ(line[0], std::string(b.kind) + " " + sha256_hex(image));
    }
    // One image copied under both names could satisfy the loop if its digest were recorded twice;
    // this comparison rules that out.
    EXPECT_NE(sha256_hex(read_text_file(bin_dir() + L"\\tidewright64.exe")),
              sha256_hex(read_text_file(bin_dir() + L"\\server64.exe")));
}

} // namespace
