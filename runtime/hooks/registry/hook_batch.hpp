#pragma once
// Placing a group of hooks in one step: every stub is built first, then the other threads are
// stopped once, every patch is written, and they run again. Either all go live at that moment
// or none does (result codes and texts as in include/tw/hooks.hpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tw/hooks.hpp"

namespace tw::hooks {

using batch_entry = tw::mod::detail::hook_group_entry;

// Places entries[0, count): a callback where entry.function is set, else a function hook as
// install_function_hook places it. An entry at a location this module has a hook at (or that
// an earlier entry places) joins that hook. On failure nothing of the group was placed, every
// *original is as it was, and failed is the index of the entry refused (count when the group
// as a whole was: the threads could not be stopped).
std::int32_t install_batch(const batch_entry* entries, std::size_t count, std::size_t& failed,
                           std::string& error_text);

// Takes entries[0, count) out in one step: a callback (function, user_data) where function is
// set, else the function hook known by identity (replacement when identity is null). Every
// entry is checked first; the threads are stopped once, every callback and replacement taken
// out and every patch that no hook of this module needs any more restored, then they run
// again. On failure nothing was removed and failed is the entry refused (count: the group).
std::int32_t remove_batch(const batch_entry* entries, std::size_t count, std::size_t& failed,
                          std::string& error_text);

} // namespace tw::hooks
