// The SHA-256 block engine on the x86 SHA extensions, and the processor check that picks it.
// Only this file's functions are compiled for those instructions, so the rest of the build
// runs on any x86-64 processor.
#include "runtime/game/sha256.hpp"
#include "runtime/game/sha256_constants.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TW_SHA256_HAS_X86 1
#endif

namespace tw::game {

#if defined(TW_SHA256_HAS_X86)

namespace {

bool detect_sha_ni() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}


} // namespace

bool sha_ni_supported() noexcept {
    static const bool supported = detect_sha_ni();
    return supported;
}

namespace detail {

// The instructions keep the state as two registers, ABEF and CDGH (highest lane first); the
// message schedule runs four words at a time in a ring of four registers.
__attribute__((target("sha,sse4.1"))) void
sha256_compress_sha_ni(std::uint32_t* state, const std::uint8_t* data,
                       std::size_t blocks) noexcept {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    while (blocks-- > 0) {
        const __m128i abef_start = abef;
        const __m128i cdgh_start = cdgh;
        __m128i w[4];

#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i words;
            if (group < 4) {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                    byte_swap);
            } else {
                const __m128i& w4 = w[group % 4];       // words of group - 4
                const __m128i& w3 = w[(group + 1) % 4]; // group - 3
                const __m128i& w2 = w[(group + 2) % 4]; // group - 2
                const __m128i& w1 = w[(group + 3) % 4]; // group - 1
                words = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w4, w3), _mm_alignr_epi8(w1, w2, 4)),
                    w1);
            }
            w[group % 4] = words;
            __m128i k = _mm_add_epi32(
                words, _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * group)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        }

        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
        data += 64;
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace detail

#else // not x86: only the portable engine exists

bool sha_ni_supported() noexcept { return false; }

namespace detail {
void sha256_compress_sha_ni(std::uint32_t* state, const std::uint8_t* data,
                            std::size_t blocks) noexcept {
    sha256_compress_portable(state, data, blocks);
}
} // namespace detail

#endif

} // namespace tw::game
