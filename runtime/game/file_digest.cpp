// sha256_file and to_hex.
#include "runtime/game/file_digest.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace tw::game {

std::string to_hex(const sha256_digest& digest) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

bool sha256_file(const std::wstring& path, std::string& digest_hex, std::string& error) {
    return sha256_file(path, digest_hex, error, sha256_engine::automatic);
}

bool sha256_file(const std::wstring& path, std::string& digest_hex, std::string& error,
                 sha256_engine engine) {
    constexpr std::size_t chunk_size = 65536;
    digest_hex.clear();
    error.clear();

    // Through std::filesystem::path the wide name reaches the platform unchanged (_wfopen on
    // Windows, whose default sharing lets other handles read and write meanwhile). Elsewhere
    // a folder opens as a stream and only fails on reading; refuse it up front so both
    // platforms report it alike.
    std::ifstream file;
    try {
        const std::filesystem::path name(path);
        std::error_code ignored;
        if (std::filesystem::is_directory(name, ignored)) {
            error = "file not readable";
            return false;
        }
        file.open(name, std::ios::in | std::ios::binary);
    } catch (const std::exception&) {
        // A wide name with no narrow spelling on this platform.
        error = "file not readable";
        return false;
    }
    if (file.fail()) {
        error = "file not readable";
        return false;
    }

    sha256 hash(engine);
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (!file.fail() && !file.bad()) {
        file.read(buffer.get(), static_cast<std::streamsize>(chunk_size));
        hash.update(buffer.get(), static_cast<std::size_t>(file.gcount()));
    }
    if (!file.eof()) {
        error = "read error";
        return false;
    }
    digest_hex = to_hex(hash.finish());
    return true;
}

} // namespace tw::game
