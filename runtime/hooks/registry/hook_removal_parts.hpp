#pragma once
// The steps of a hook's removal, for callers that take several down under one stop of the
// threads (hook_batch.hpp). hook_removal.cpp removes single hooks with the same steps.
#include <cstddef>

#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"

namespace tw::hooks {

// What to write at the record's target (length: the patch's), read from the target now.
removal_plan plan_for(const hook_record& record, std::size_t length);
// A pass still in the dispatch code goes on to the relocated copy, not to the replacement.
// Plain stores: may be made while threads are stopped.
void take_replacement_out(hook_stub& stub);
// No pass through the record's stub runs a callback any more, and its block waits to be
// reclaimed. hook_lock held.
void stop_dispatch(hook_record& record) noexcept;
// Whether any callback is attached at the record's hook. hook_lock held.
bool callbacks_attached(const hook_record& record);

} // namespace tw::hooks
