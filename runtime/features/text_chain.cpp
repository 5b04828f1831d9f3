#include "runtime/features/text_chain.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "runtime/features/game_text.hpp"

namespace tw::features {
namespace {

constexpr std::uint32_t record_magic = 0x54584554; // "TEXT"
constexpr std::uint32_t record_version = 1;
constexpr std::size_t max_layers = 512;
// Every holder of the lock only copies texts and calls the game's assign function.
constexpr DWORD lock_wait_ms = 5000;
constexpr wchar_t section_prefix[] = L"Local\\tw_mods_texts_";
constexpr wchar_t lock_prefix[] = L"Local\\tw_mods_texts_lock_";

// One text in a stack. The stack of a game text object is every layer with its address, in
// increasing order; the bottom one (owner 0) holds the game's own text.
struct layer {
    std::uint64_t destination; // 0: a free place
    std::uint64_t owner;       // 0: the game's own text; otherwise the module that assigned it
    std::uint64_t order;
    char* text; // in the process heap, NUL-terminated
    std::uint64_t size;
};

struct shared_record {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t next_owner;
    std::uint64_t next_order;
    layer layers[max_layers];
};

// This module's view of the record; used under overrides_lock only.
struct record_view {
    HANDLE section = nullptr;
    HANDLE lock = nullptr;
    shared_record* record = nullptr;
    std::uint64_t owner = 0;
    bool failed = false;

    constexpr record_view() = default;
    record_view(const record_view&) = delete;
    record_view& operator=(const record_view&) = delete;
    ~record_view() { close(); }

    void close() noexcept {
        if (record != nullptr) UnmapViewOfFile(record);
        if (section != nullptr) CloseHandle(section);
        if (lock != nullptr) CloseHandle(lock);
        record = nullptr, section = lock = nullptr;
    }
};
constinit record_view view;

class record_lock {
public:
    explicit record_lock(HANDLE lock) : lock_(lock) {
        const DWORD result = WaitForSingleObject(lock_, lock_wait_ms);
        // An abandoned lock is ours: its holder ended between two whole updates or within one
        // that at worst leaves a text where the game shows another.
        held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    ~record_lock() {
        if (held_) ReleaseMutex(lock_);
    }
    record_lock(const record_lock&) = delete;
    record_lock& operator=(const record_lock&) = delete;
    bool held() const noexcept { return held_; }

private:
    HANDLE lock_;
    bool held_;
};

// The shared record with its lock held, or null when it cannot be used.
shared_record* open_record() {
    if (view.record != nullptr || view.failed) return view.record;
    const std::wstring process = std::to_wstring(GetCurrentProcessId());
    view.lock = CreateMutexW(nullptr, FALSE, (lock_prefix + process).c_str());
    view.section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(shared_record),
                                      (section_prefix + process).c_str());
    if (view.lock != nullptr && view.section != nullptr)
        view.record = static_cast<shared_record*>(MapViewOfFile(view.section, FILE_MAP_ALL_ACCESS, 0, 0,
                                                                sizeof(shared_record)));
    if (view.record != nullptr) {
        record_lock hold(view.lock);
        shared_record& r = *view.record;
        if (hold.held() && r.magic == 0) r = {record_magic, record_version, 1, 1, {}};
        if (hold.held() && r.magic == record_magic && r.version == record_version) view.owner = r.next_owner++;
    }
    if (view.owner == 0) {
        view.close();
        view.failed = true;
    }
    return view.record;
}

std::uint64_t key(const void* destination) { return reinterpret_cast<std::uintptr_t>(destination); }

bool same_text(const layer& l, const std::string& text) {
    return l.size == text.size() && (text.empty() || std::memcmp(l.text, text.data(), text.size()) == 0);
}

std::string text_of(const layer& l) { return l.text == nullptr ? std::string() : std::string(l.text, l.size); }

void free_layer(layer& l) {
    if (l.text != nullptr) HeapFree(GetProcessHeap(), 0, l.text);
    l = layer{};
}

// A new layer at the top of destination's stack; null when the record is full or the heap
// has no room.
layer* push(shared_record& r, std::uint64_t destination, std::uint64_t owner, const char* text, std::size_t size) {
    for (layer& l : r.layers) {
        if (l.destination != 0) continue;
        auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size + 1));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, text, size);
        copy[size] = '\0';
        l = layer{destination, owner, r.next_order++, copy, size};
        return &l;
    }
    return nullptr;
}

layer* top_of(shared_record& r, std::uint64_t destination) {
    layer* top = nullptr;
    for (layer& l : r.layers)
        if (l.destination == destination && (top == nullptr || l.order > top->order)) top = &l;
    return top;
}

layer* below(shared_record& r, const layer& above) {
    layer* found = nullptr;
    for (layer& l : r.layers)
        if (l.destination == above.destination && l.order < above.order && (found == nullptr || l.order > found->order))
            found = &l;
    return found;
}

layer* owned_at(shared_record& r, std::uint64_t destination, std::uint64_t owner) {
    for (layer& l : r.layers)
        if (l.destination == destination && l.owner == owner) return &l;
    return nullptr;
}

void drop_stack(shared_record& r, std::uint64_t destination) {
    for (layer& l : r.layers)
        if (l.destination == destination) free_layer(l);
}

// A stack with only the game's own text left says nothing any more.
void drop_if_only_the_game_is_left(shared_record& r, std::uint64_t destination) {
    for (const layer& l : r.layers)
        if (l.destination == destination && l.owner != 0) return;
    drop_stack(r, destination);
}

// Records this module's new text at destination over the text shown now; false when that
// text is not readable or the record has no room.
bool record_replacement(shared_record& r, void* destination, const char* new_text) {
    const std::uint64_t at = key(destination);
    std::string shown;
    const bool readable = read_game_text(destination, shown);
    layer* top = top_of(r, at);
    // The game changed the text itself since the last module's replacement: what the layers
    // below say lies under it is no longer true.
    if (top != nullptr && (!readable || !same_text(*top, shown))) {
        drop_stack(r, at);
        top = nullptr;
    }
    if (!readable) return false;
    if (top == nullptr && push(r, at, 0, shown.data(), shown.size()) == nullptr) return false;
    if (layer* earlier = owned_at(r, at, view.owner)) free_layer(*earlier);
    if (push(r, at, view.owner, new_text, std::strlen(new_text)) != nullptr) return true;
    drop_if_only_the_game_is_left(r, at);
    return false;
}

} // namespace

void chain_replace(void* destination, const char* new_text, assign_function assign) {
    if (shared_record* r = open_record()) {
        record_lock hold(view.lock);
        if (hold.held()) record_replacement(*r, destination, new_text);
        assign(destination, new_text);
        return;
    }
    assign(destination, new_text);
}

namespace {

// Without a layer of this module: the game's own text, as this module saved it, goes back
// only while the game shows this module's text.
bool restore_by_comparison(void* destination, const std::string& mine, const std::string& own) {
    std::string shown;
    return read_game_text(destination, shown) && shown == mine && write_back_text(destination, own);
}

} // namespace

bool chain_restore(void* destination, const std::string& mine, const std::string& own) {
    shared_record* r = open_record();
    if (r == nullptr) return restore_by_comparison(destination, mine, own);
    record_lock hold(view.lock);
    const std::uint64_t at = key(destination);
    layer* layer_of_mine = hold.held() ? owned_at(*r, at, view.owner) : nullptr;
    if (layer_of_mine == nullptr) return restore_by_comparison(destination, mine, own);
    bool written = false;
    std::string shown;
    if (layer_of_mine == top_of(*r, at) && read_game_text(destination, shown) && same_text(*layer_of_mine, shown)) {
        if (const layer* under = below(*r, *layer_of_mine)) written = write_back_text(destination, text_of(*under));
    }
    free_layer(*layer_of_mine);
    drop_if_only_the_game_is_left(*r, at);
    return written;
}

void chain_forget_module() {
    shared_record* r = open_record();
    if (r == nullptr) return;
    record_lock hold(view.lock);
    if (!hold.held()) return;
    for (layer& l : r->layers) {
        if (l.destination == 0 || l.owner != view.owner) continue;
        const std::uint64_t at = l.destination;
        free_layer(l);
        drop_if_only_the_game_is_left(*r, at);
    }
}

} // namespace tw::features
