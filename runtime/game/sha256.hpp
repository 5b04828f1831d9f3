#pragma once
// SHA-256 (FIPS 180-4) as a stream: feed bytes in pieces of any size, then finish.
// Two block engines compute the same function: the portable one and one using the x86 SHA
// extensions, chosen at run time when the processor has them.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tw::game {

using sha256_digest = std::array<std::uint8_t, 32>;

enum class sha256_engine {
    automatic, // the SHA extensions when the processor has them, else portable
    portable,
    sha_ni,    // falls back to portable on a processor without the SHA extensions
};

// Whether this processor has the SHA extensions with SSSE3 and SSE4.1 (asked once).
bool sha_ni_supported() noexcept;

class sha256 {
public:
    explicit sha256(sha256_engine engine = sha256_engine::automatic) noexcept;

    void update(const void* data, std::size_t size) noexcept;
    // Pads, compresses the last block(s) and returns the digest. The object then starts over.
    sha256_digest finish() noexcept;

    // The engine in use: portable or sha_ni, never automatic.
    sha256_engine engine() const noexcept { return engine_; }

    // Compresses `blocks` consecutive 64-byte blocks into state.
    using compress_fn = void (*)(std::uint32_t* state, const std::uint8_t* data,
                                 std::size_t blocks) noexcept;

private:
    void reset() noexcept;

    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> block_{};
    std::size_t buffered_ = 0;  // bytes waiting in block_
    std::uint64_t total_ = 0;   // bytes fed since the start
    sha256_engine engine_ = sha256_engine::portable;
    compress_fn compress_ = nullptr;
};

// One-shot helper.
sha256_digest sha256_of(const void* data, std::size_t size,
                        sha256_engine engine = sha256_engine::automatic) noexcept;

namespace detail {
void sha256_compress_portable(std::uint32_t* state, const std::uint8_t* data,
                              std::size_t blocks) noexcept;
// Only to be called when sha_ni_supported() is true.
void sha256_compress_sha_ni(std::uint32_t* state, const std::uint8_t* data,
                            std::size_t blocks) noexcept;
} // namespace detail

} // namespace tw::game
