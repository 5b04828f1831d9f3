// The crash report's symbol readers with any bytes as a PE file, an image and a mangled name:
// every read stays inside the bytes (ASan), a name found lies inside them and offsets are
// below the address asked for.
#include "runtime/crash/crash_symbols.hpp"
#include "tests/fuzz/fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::fuzz_input in(data, size);
    const auto rva = in.take<std::uint32_t>();
    std::size_t n = in.left();
    const std::uint8_t* bytes = in.bytes(n);
    const auto inside = [&](const tw::crash::symbol_hit& hit) {
        if (hit.name.empty()) return;
        const auto* p = reinterpret_cast<const std::uint8_t*>(hit.name.data());
        if (p < bytes || p + hit.name.size() > bytes + n || hit.offset > rva) std::abort();
    };
    inside(tw::crash::coff_symbol_at(bytes, n, rva));
    inside(tw::crash::export_symbol_at(bytes, n, rva));
    char out[64];
    const std::size_t length =
        tw::crash::readable_name(std::string_view(reinterpret_cast<const char*>(bytes), n), out, sizeof out);
    if (length > sizeof out) std::abort();
    return 0;
}
