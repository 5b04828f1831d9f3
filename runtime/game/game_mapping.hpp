#pragma once
// The embedded description of game release mapping_version / mapping_build: client_mapping,
// server_mapping (game_mapping_rows functions each, same names in the same order) and
// rva_translation (rva_translation_rows ranges from client-build RVAs to server-build RVAs). Constant data generated from data/ at build
// time; nothing runs at start-up.
#include "runtime/game/mapping_tables.hpp"
