/* What a mod launcher sees of a Tidewright mod module: the exports, their signatures and
 * results, and the status record's fixed layout. Plain C, so any launcher can include it.
 *
 * The launcher's side, in order:
 *  1. Load the module into the running game (tidewright64.exe or server64.exe). Several
 *     modules may share a process; each has its own copy of the runtime. Loading starts the
 *     module's worker thread and returns at once.
 *  2. From any of its threads, at any time after the load, also while the module is still
 *     verifying the game: twmod_name, twmod_status, twmod_service.
 *  3. Before unloading: twmod_shutdown, once, and read its result.
 *  4. Unload the module (FreeLibrary). A module is never unmapped under running code:
 *     - After result 0 it goes at once. After result 2 or 3 (code of the mod still runs) it
 *       stays mapped until the process ends, unloaded or not.
 *     - An unload without twmod_shutdown is tolerated. Each thread of the module holds a
 *       reference of its own (taken before the thread exists, given back by
 *       FreeLibraryAndExitThread as its last act), one of them a watch that reads the loader's
 *       count of the module every 25 ms. Once only the module's own references are left, the
 *       watch runs the whole shutdown (tw_mod_stop included) on its own thread and then gives
 *       back the last reference: an idle mod is gone a moment after FreeLibrary returns, its
 *       hooks removed and its threads ended; one whose code still runs stays loaded, with the
 *       shutdown's warning line in the log. A module loaded again before it has gone is the
 *       same, stopped module.
 *     Windows guarantees that a module stays mapped while any reference to it is held and that
 *     FreeLibraryAndExitThread gives up a thread's reference without returning into the
 *     module; the loader's count itself has no documented reader, so the module finds out
 *     which field of the loader's entry keeps it (Windows 7 and Wine: the entry's own count,
 *     Windows 8 and later: its dependency node's) by taking and giving back one reference.
 *     Where neither follows, an unload without shutdown leaves the module loaded (one
 *     WARNING line says so): the game is safe, the mod keeps running. 
 * The launcher also owns the settings file "%APPDATA%\OrreryModdingLauncher\settings.json";
 * a module only reads its option "hideConsole" and never writes the file. */
#ifndef TW_LAUNCHER_H
#define TW_LAUNCHER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status record: 3032 bytes, little-endian, no gaps. */
#define TWMOD_STATUS_SIZE        3032u
#define TWMOD_STATUS_VERSION     1u
#define TWMOD_STATUS_HEAD_SIZE   144u  /* smallest buffer twmod_status accepts */
#define TWMOD_STATUS_ENTRY_SIZE  180u
#define TWMOD_STATUS_MAX_ENTRIES 16u
#define TWMOD_STATUS_MESSAGE_SIZE 128u

/* State codes. */
#define TWMOD_STATE_NOT_PUBLISHED (-1) /* the module has not finished checking the game */
#define TWMOD_STATE_RUNNING       0
#define TWMOD_STATE_STOPPED       2    /* not started, or its start function failed */

/* twmod_shutdown results. */
#define TWMOD_SHUTDOWN_CLEAN             0
#define TWMOD_SHUTDOWN_START_DID_NOT_END 2 /* tw_mod_start did not end within 5000 ms */
#define TWMOD_SHUTDOWN_CALLBACK_RUNNING  3 /* a hook callback still ran: unloading is unsafe */

typedef struct status_entry {
    unsigned char bytes[TWMOD_STATUS_ENTRY_SIZE]; /* no fields defined yet */
} status_entry;

typedef struct mod_status {
    uint32_t size;          /* 0: bytes in the record; in a copy, bytes copied */
    uint32_t version;       /* 4: layout version, 1 */
    int32_t state;          /* 8: TWMOD_STATE_* */
    char message[TWMOD_STATUS_MESSAGE_SIZE]; /* 12: NUL-terminated, at most 127 characters */
    uint32_t entry_count;   /* 140: valid entries */
    status_entry entries[TWMOD_STATUS_MAX_ENTRIES]; /* 144 */
    uint64_t sequence;      /* 3024: status updates since load */
} mod_status;

/* The exports, by name, as GetProcAddress returns them. */
typedef const char* (*twmod_name_fn)(void);
/* 1 when buffer was filled with min(size, 3032) bytes; 0 (buffer untouched) when buffer is
 * null or size is below 144. */
typedef int32_t (*twmod_status_fn)(void* buffer, uint32_t size);
/* The service's pointer, or null; *out_version (when not null) gets its version. */
typedef void* (*twmod_service_fn)(const char* name, uint32_t min_version, uint32_t* out_version);
/* TWMOD_SHUTDOWN_*; runs once: a later call, also one made while the first still runs,
 * waits for the first to end and returns its result. */
typedef int32_t (*twmod_shutdown_fn)(void);

#define TWMOD_EXPORT_NAME     "twmod_name"
#define TWMOD_EXPORT_STATUS   "twmod_status"
#define TWMOD_EXPORT_SERVICE  "twmod_service"
#define TWMOD_EXPORT_SHUTDOWN "twmod_shutdown"
#define TWMOD_EXPORT_ANY_GAME "twmod_any_game" /* marker only: present means "runs on any build" */

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(mod_status) == TWMOD_STATUS_SIZE, "status record is 3032 bytes");
static_assert(offsetof(mod_status, state) == 8 && offsetof(mod_status, message) == 12 &&
              offsetof(mod_status, entry_count) == 140 && offsetof(mod_status, entries) == 144 &&
              offsetof(mod_status, sequence) == 3024, "status record layout");
#endif

#endif /* TW_LAUNCHER_H */
