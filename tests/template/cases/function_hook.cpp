// The README's function hook, as a mod author writes it outside this tree: the game's
// arithmetic function replaced by one that doubles the game's own result. The game keeps what
// the function returned; the mod reads it back while the counter stands still.
// TW_CASE_WRONG_ORIGINAL: original does not have the replacement's type, which must not build.
#include <cstdint>
#include <string>

#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

#ifdef TW_CASE_WRONG_ORIGINAL
std::int32_t (*original)(std::int64_t, std::int64_t, std::int64_t) = nullptr;
#else
std::int64_t (*original)(std::int64_t, std::int64_t, std::int64_t) = nullptr;
#endif

std::int64_t doubled(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return 2 * original(value, factor, offset);   // the game's own result, doubled
}

namespace {

// Whether the game's last frame kept 2 * (counter * 3 + 7), the frame before's value allowed.
bool game_result_doubled() {
    auto* counter = static_cast<volatile std::int64_t*>(tw::mod::game_address(tw::mod::frame_counter_rva));
    auto* result = static_cast<volatile std::int64_t*>(tw::mod::game_address(tw::mod::arithmetic_result_rva));
    for (int i = 0; i < 2000 && tw::mod::sleep(1); ++i) {
        const std::int64_t c1 = *counter, r = *result, c2 = *counter;
        if (c1 == c2 && (r == 2 * (c1 * 3 + 7) || r == 2 * ((c1 - 1) * 3 + 7))) return true;
    }
    return false;
}

} // namespace

void tw_mod_start() {
    std::string why;
    void* target = tw::mod::game_address(tw::mod::arithmetic_function_rva);
    if (tw::mod::add_function_hook(target, &doubled, &original, why) != 0)
        tw::mod::log("no function hook: %s", why.c_str());
    tw::mod::log("the game's result doubled: %s", game_result_doubled() ? "yes" : "no");
}

void tw_mod_stop() {}
