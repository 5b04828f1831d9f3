#pragma once
// The version of the mod runtime and its API that a mod is built against. Every mod links its
// own copy of the runtime, so these are also the version that runs with it.
//
// The major number changes when a mod may need changes to build or to behave as before, the
// minor number when calls or constants were added, the patch number for fixes alone. Check at
// compile time, for example:
//     static_assert(TW_RUNTIME_VERSION >= TW_RUNTIME_MAKE_VERSION(1, 0, 0), "needs runtime 1.0");
#define TW_RUNTIME_VERSION_MAJOR 1
#define TW_RUNTIME_VERSION_MINOR 0
#define TW_RUNTIME_VERSION_PATCH 0
#define TW_RUNTIME_VERSION_STRING "1.0.0"

#define TW_RUNTIME_MAKE_VERSION(major, minor, patch) ((major) * 10000 + (minor) * 100 + (patch))
#define TW_RUNTIME_VERSION \
    TW_RUNTIME_MAKE_VERSION(TW_RUNTIME_VERSION_MAJOR, TW_RUNTIME_VERSION_MINOR, TW_RUNTIME_VERSION_PATCH)
