#pragma once
// Game texts replaced by several mod modules of one game process. Each module has its own copy
// of the runtime, so a module that saved "the game's own text" may have saved another module's
// replacement. The modules therefore keep one shared record per game text object: the game's
// own text at the bottom, then each module's replacement in the order they were made. A module
// going away takes its layer out; only when its text is the one shown does it write back the
// text below it, so that whatever the order in which the modules go, the last one leaves the
// game's own text.
//
// The record lives in a named memory section of this process and the texts in the process
// heap: nothing in it points into a module, so a module unloaded without shutdown leaves
// nothing behind that another module could follow into unmapped memory.
#include <string>

#include "runtime/features/text_overrides.hpp"

namespace tw::features {

// Assigns new_text to the game text object at destination through assign and records this
// module's layer over the text shown now. When the record cannot be used (no section, its
// lock not taken in time, full) the text is assigned all the same and the restore falls back
// to comparing with what this module assigned. Caller holds overrides_lock; destination is
// readable.
void chain_replace(void* destination, const char* new_text, assign_function assign);

// Takes this module's layer at destination out of the record. When the game still shows this
// module's text there (mine), the text below it is written back: another module's, or the
// game's own. Without a layer of this module there (the record unusable, or reset because the
// game changed the text itself), own is written back only while the game shows mine.
// Returns true when a text was written. Caller holds overrides_lock.
bool chain_restore(void* destination, const std::string& mine, const std::string& own);

// Takes every layer of this module out of the record without writing anything: for texts the
// restore did not reach (a destination the game no longer has). Caller holds overrides_lock.
void chain_forget_module();

} // namespace tw::features
