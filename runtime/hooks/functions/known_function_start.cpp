#include "runtime/hooks/functions/known_function_start.hpp"

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"
#include "runtime/game/game_mapping.hpp"
#include "runtime/hooks/x64/branch_scan.hpp"

namespace tw::hooks {

std::uintptr_t known_function_start(const void* address) noexcept {
    const game::game_context& game = game::current_game();
    if (address == nullptr || game.match() != game::game_match::matched) return 0;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t best = 0;
    // size 0: a named location, whose size the runtime does not know.
    auto consider = [&](std::uint32_t rva, std::uint32_t size) {
        const auto start = reinterpret_cast<std::uintptr_t>(game.resolve(rva));
        if (start == 0 || start > at) return;
        if (size != 0 ? at - start >= size : at - start > branch_scan_lead) return;
        if (start > best) best = start;
    };
    for (const game::mapping_entry& entry : game::client_mapping.entries) consider(entry.rva, entry.size);
    consider(game::per_frame_function_rva, 0);
    consider(game::text_assign_function_rva, 0);
    return best;
}

std::uintptr_t known_function_after(std::uintptr_t after, std::size_t reach) noexcept {
    const game::game_context& game = game::current_game();
    if (game.match() != game::game_match::matched) return 0;
    std::uintptr_t best = 0;
    auto consider = [&](std::uint32_t rva) {
        const auto start = reinterpret_cast<std::uintptr_t>(game.resolve(rva));
        if (start <= after || start - after > reach) return;
        if (best == 0 || start < best) best = start;
    };
    for (const game::mapping_entry& entry : game::client_mapping.entries) consider(entry.rva);
    consider(game::per_frame_function_rva);
    consider(game::text_assign_function_rva);
    return best;
}

} // namespace tw::hooks
