#pragma once
// The shutdown operations of the runtime's features, in the order shutdown calls them.
#include <cstdint>

namespace tw::features {

void stop_tick_channels();                   // per-frame callbacks off, channels emptied
bool stop_background_worker();               // false: a task still runs after 5 s; may throw
                                             // resource_deadlock on the worker's own thread
void clear_override_files();                 // file records emptied, current temp file deleted
void restore_override_slots(std::int32_t which); // -1: all slots, records and temp files
void clear_record_lists();
void release_object_registry();              // marks on game objects cleared

// At a real unload, after the shutdown: the background worker gives back what it holds (the
// memory of its queue), when its thread was joined; it stays stopped.
void release_background_worker() noexcept;

} // namespace tw::features
