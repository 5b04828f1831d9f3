// The reference that makes a mod without TW_MOD_MODULE fail to link. Without the macro the DLL
// would still build, with the C run-time's empty DllMain: it would load, never start, and its
// shutdown would answer as if all were well. This object is in every mod (tw_lifecycle is an
// object library), and the macro defines the symbol it names.
#include "tw/mod.hpp"

extern "C" const char TW_MOD_MODULE_MARKER;

namespace tw::lifecycle {
namespace {
[[gnu::used]] const char* const module_macro_reference = &TW_MOD_MODULE_MARKER;
} // namespace
} // namespace tw::lifecycle
