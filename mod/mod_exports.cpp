/*
 * Exports the module name with C linkage; the string has static storage.
 */
#include "mod/mod_name.hpp"

extern "C" __declspec(dllexport) const char* twmod_name(void) { return mrox_gly::module_name; }
