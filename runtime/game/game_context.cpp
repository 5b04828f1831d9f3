#include "runtime/game/game_context.hpp"

#include <cstdint>

#include "runtime/game/rva_translation.hpp"

namespace tw::game {

void* game_context::resolve(std::uint32_t rva) const noexcept {
    auto* const base = static_cast<std::uint8_t*>(game_base_.load(std::memory_order_acquire));
    if (base == nullptr) return nullptr;
    if (rva == 0) return base;
    if (!translate_.load(std::memory_order_relaxed)) return base + rva;
    // 0 means no server counterpart; a row translating to 0 gives none as well.
    const std::uint32_t server_rva = translate_client_rva(rva);
    return server_rva == 0 ? nullptr : base + server_rva;
}

game_context& current_game() {
    // Built on the first call; concurrent first callers wait for that one construction.
    static game_context context;
    return context;
}

} // namespace tw::game
