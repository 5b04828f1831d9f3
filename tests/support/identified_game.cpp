// For test programs that call the mod's hook API outside a game: the runtime refuses every
// target until the game is identified, so the program's own image stands for the game from
// the start of the run.
#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/game/game_context.hpp"

namespace {

class identified_game : public ::testing::Environment {
public:
    void SetUp() override { tw::game::current_game().set_base_for_testing(GetModuleHandleW(nullptr), false); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new identified_game);

} // namespace
