#include "runtime/hooks/patching/code_write.hpp"

#include <atomic>
#include <cstring>

namespace tw::hooks {

void write_code_bytes(void* address, const void* source, std::size_t length) noexcept {
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    if (!within_one_word(where, length)) {
        std::memcpy(address, source, length);
        return;
    }
    const std::size_t shift = where % 8;
    std::atomic_ref<std::uint64_t> word(*reinterpret_cast<std::uint64_t*>(where - shift));
    std::uint64_t old_value = word.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t new_value = old_value;
        std::memcpy(reinterpret_cast<unsigned char*>(&new_value) + shift, source, length);
        // On failure old_value receives the word as the swap saw it.
        if (word.compare_exchange_strong(old_value, new_value, std::memory_order_seq_cst,
                                       std::memory_order_relaxed))
            return;
    }
}

} // namespace tw::hooks
