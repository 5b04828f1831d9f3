// The SHA-256 stream and the portable block engine.
#include "runtime/game/sha256.hpp"
#include "runtime/game/sha256_constants.hpp"

#include <cstring>

namespace tw::game {
namespace {

constexpr std::array<std::uint32_t, 8> initial_state = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};


// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept {
    return (x >> n) | (x << (32 - n));
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// automatic and sha_ni end the same way, so the result is a concrete engine that the constructor
// can map straight to a function.
sha256_engine resolve_engine(sha256_engine wanted) noexcept {
    if (wanted == sha256_engine::portable || !sha_ni_supported()) {
        return sha256_engine::portable;
    }
    return sha256_engine::sha_ni;
}

} // namespace

namespace detail {

void sha256_compress_portable(std::uint32_t* state, const std::uint8_t* data,
                              std::size_t blocks) noexcept {
    while (blocks-- > 0) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(data + 4 * i);
        }
        // Each word needs those 2, 7, 15 and 16 places back, so the order must be ascending: w[16]
        // comes from w[14], w[9], w[1] and w[0].
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                                     ((e & f) ^ (~e & g)) + sha256_round_constants[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                                     ((a & b) ^ (a & c) ^ (b & c));
            // Runs from h down to a so that each variable takes its neighbour's old value; e must
            // read d before d is overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Added to the old state, not assigned: this chains each block to those before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
}

} // namespace detail

// engine_ is declared before compress_ and so initialised first; compress_ is chosen from the
// resolved value, not from the argument.
sha256::sha256(sha256_engine engine) noexcept
    : engine_(resolve_engine(engine)),
      compress_(engine_ == sha256_engine::sha_ni ? &detail::sha256_compress_sha_ni
                                                 : &detail::sha256_compress_portable) {
    reset();
}

// block_ keeps its old bytes: only the first buffered_ of them count, and finish overwrites the
// rest with padding.
void sha256::reset() noexcept {
    state_ = initial_state;
    buffered_ = 0;
    total_ = 0;
}

// Between calls buffered_ stays below 64, since a full block is compressed at once. With 60 bytes
// waiting, 100 new ones split into 4 that complete the block, 64 compressed in place and 32 kept.
void sha256::update(const void* data, std::size_t size) noexcept {
    // Also keeps a null pointer with size 0 away from memcpy.
    if (size == 0) {
        return;
    }
    auto in = static_cast<const std::uint8_t*>(data);
    total_ += size;
    if (buffered_ > 0) {
        const std::size_t take = size < 64 - buffered_ ? size : 64 - buffered_;
        std::memcpy(block_.data() + buffered_, in, take);
        buffered_ += take;
        in += take;
        size -= take;
        if (buffered_ < 64) {
            return;
        }
        compress_(state_.data(), block_.data(), 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's memory: same result as going through block_.
    if (const std::size_t blocks = size / 64; blocks > 0) {
        compress_(state_.data(), in, blocks);
        in += blocks * 64;
        size -= blocks * 64;
    }
    // block_ is empty here, either from the start or after the flush above, so the tail goes to
    // its beginning.
    if (size > 0) {
        std::memcpy(block_.data(), in, size);
        buffered_ = size;
    }
}

sha256_digest sha256::finish() noexcept {
    // Padding bytes don't pass through update, so total_ still counts the message alone.
    const std::uint64_t bit_length = total_ * 8;
    // There is room for the marker because buffered_ is at most 63.
    block_[buffered_++] = 0x80;
    // The last 8 bytes are reserved for the length. A 55-byte message reaches 56 with the marker
    // and fits in one block; a 56-byte one reaches 57 and needs a second.
    if (buffered_ > 56) {
        std::memset(block_.data() + buffered_, 0, 64 - buffered_);
        compress_(state_.data(), block_.data(), 1);
        buffered_ = 0;
    }
    std::memset(block_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) {
        // Highest byte first: a 3-byte message has 24 bits, so block_[63] becomes 0x18 and the
        // seven before it 0.
        block_[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
    }
    compress_(state_.data(), block_.data(), 1);

    sha256_digest digest{};
    for (int i = 0; i < 8; ++i) {
        store_be32(digest.data() + 4 * i, state_[i]);
    }
    // Clears the counters and state so that the next update begins a new message.
    reset();
    return digest;
}

sha256_digest sha256_of(const void* data, std::size_t size, sha256_engine engine) noexcept {
    sha256 hash(engine);
    hash.update(data, size);
    return hash.finish();
}

} // namespace tw::game
