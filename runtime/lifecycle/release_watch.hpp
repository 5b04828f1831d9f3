#pragma once
// The release watch: a thread of the module, started at load, that holds the module (as every
// thread of its own does) and notices when the launcher has let it go without twmod_shutdown.
// It then runs the shutdown itself - on its own thread, which may wait for callbacks and the
// mod's threads as the launcher's would - and ends with the module's last reference: a mod
// that is idle is gone a moment after FreeLibrary, hooks removed and threads ended, and one
// whose code still runs stays loaded (shutdown's result 2 or 3 and its warning line).
// A twmod_shutdown by the launcher ends the watch instead.

namespace tw::lifecycle {

// The watch thread's function (a module_thread entry).
void release_watch_main(void*);

} // namespace tw::lifecycle
