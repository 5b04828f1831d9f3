// Address translation over the whole 32-bit range: any RVA gives 0 or the server RVA of the
// row that holds it, within floor(log2 n) + 1 probes of the n rows, the same as a linear search of the table.
#include "runtime/game/game_mapping.hpp"
#include "runtime/game/rva_translation.hpp"
#include "tests/fuzz/fuzz_input.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace {

std::uint32_t linear(std::uint32_t rva) {
    for (const auto& row : tw::game::rva_translation)
        if (rva >= row.from && rva < static_cast<std::uint32_t>(row.from + row.length))
            return static_cast<std::uint32_t>(row.to + (rva - row.from));
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::fuzz_input in(data, size);
    do {
        const auto rva = in.take<std::uint32_t>();
        unsigned probes = 0;
        const std::uint32_t got = tw::game::translate_client_rva(rva, &probes);
        if (probes > std::bit_width(tw::game::rva_translation_rows) || got != linear(rva)) {
            std::fprintf(stderr, "rva 0x%x: 0x%x after %u probes, expected 0x%x\n", rva, got, probes, linear(rva));
            std::abort();
        }
    } while (in.left() >= 4);
    return 0;
}
