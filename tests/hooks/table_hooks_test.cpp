// Virtual-table and import-table hooks in this process, this program standing for the game
// (its image is the game's image): an entry of one of its own virtual tables and its import of
// a kernel32 function.
//   - the calls through the entry go to the replacement, which reaches the original; removal
//     puts the entry's value back exactly;
//   - two hooks on one entry chain, removed in either order: every call gives what the hooks
//     still placed add, and the entry ends as it was;
//   - the typed form catches a throwing replacement;
//   - refusals for what a mod may hand over (a slot outside the image, one not holding code,
//     unaligned, null, a DLL or function the program does not import), each writing nothing;
//   - remove_all_hooks (the shutdown) puts every entry back.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/tables/slot_hook.hpp"
#include "tw/hooks.hpp"

namespace {

struct shape {
    virtual ~shape() = default;
    virtual int area(int scale) const { return 3 * scale; }
};

// An object whose class the compiler cannot see through: calls go through the vtable.
shape* make_shape() {
    static shape* volatile made = new shape;
    return made;
}

void** vtable_of(const shape* object) { return *reinterpret_cast<void** const*>(object); }

// The entry of area in shape's vtable (after the two destructor entries the Itanium ABI puts first).
constexpr std::size_t area_index = 2;
using area_fn = int (*)(const shape*, int);

// A virtual call as the game's code makes it: the object's vtable, then the entry, read at each
// call (the compiler, which sees every class here, would call shape::area directly, and takes
// vtables and import slots for constants).
__attribute__((noinline)) int call_area(int scale) {
    const shape* object = make_shape();
    void* const volatile* vtable = *reinterpret_cast<void* const volatile* const volatile*>(object);
    return reinterpret_cast<area_fn>(vtable[area_index])(object, scale);
}

area_fn area_original = nullptr;
int area_plus_100(const shape* self, int scale) { return area_original(self, scale) + 100; }
area_fn second_original = nullptr;
int area_plus_20000(const shape* self, int scale) { return second_original(self, scale) + 20000; }
bool area_throws = false;
int area_throwing(const shape* self, int scale) {
    if (area_throws) throw std::runtime_error("area failed");
    return area_original(self, scale) + 7;
}

class TableHooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(call_area(2), 6) << "the test's vtable layout is not the expected one";
        entry_before = vtable_of(make_shape())[area_index];
        ASSERT_EQ(tw::hooks::placed_slot_hook_count(), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(tw::hooks::placed_slot_hook_count(), 0u) << "a test left a hook in place";
        EXPECT_EQ(vtable_of(make_shape())[area_index], entry_before);
    }
    void* entry_before = nullptr;
};

TEST_F(TableHooks, AVtableEntryCallsTheReplacementUntilRemoved) {
    std::string text;
    void** vtable = vtable_of(make_shape());
    ASSERT_EQ(tw::mod::add_vtable_hook(vtable, area_index, reinterpret_cast<void*>(&area_plus_100),
                                       reinterpret_cast<void**>(&area_original), text), 0)
        << text;
    EXPECT_EQ(reinterpret_cast<void*>(area_original), entry_before);
    EXPECT_EQ(call_area(2), 106);
    EXPECT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, reinterpret_cast<void*>(&area_plus_100), text), 0)
        << text;
    EXPECT_EQ(call_area(2), 6);
    EXPECT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, reinterpret_cast<void*>(&area_plus_100), text), 2);
    EXPECT_EQ(text, "no slot hook of this mod here");
}

struct removal_order {
    const char* name;
    bool first_placed_goes_first;
};

class TableHookChain : public TableHooks, public ::testing::WithParamInterface<removal_order> {};

TEST_P(TableHookChain, TwoHooksOnOneEntryChainAndComeOffInEitherOrder) {
    std::string text;
    void** vtable = vtable_of(make_shape());
    ASSERT_EQ(tw::mod::add_vtable_hook(vtable, area_index, &area_plus_100, &area_original, text), 0) << text;
    ASSERT_EQ(tw::mod::add_vtable_hook(vtable, area_index, &area_plus_20000, &second_original, text), 0) << text;
    EXPECT_EQ(call_area(1), 20103);
    if (GetParam().first_placed_goes_first) {
        ASSERT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, &area_plus_100, text), 0) << text;
        EXPECT_EQ(call_area(1), 20003); // the first one's part is a pass-through now
        ASSERT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, &area_plus_20000, text), 0) << text;
        EXPECT_EQ(call_area(1), 3);
        // The write-back looks past the first hook's pass-through: the entry is exactly back.
        EXPECT_EQ(vtable[area_index], entry_before);
    } else {
        ASSERT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, &area_plus_20000, text), 0) << text;
        EXPECT_EQ(call_area(1), 103);
        ASSERT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, &area_plus_100, text), 0) << text;
        EXPECT_EQ(call_area(1), 3);
        EXPECT_EQ(vtable[area_index], entry_before); // the last placed first: exactly back
    }
}

const removal_order removal_orders[] = {{"FirstPlacedFirst", true}, {"LastPlacedFirst", false}};
INSTANTIATE_TEST_SUITE_P(Orders, TableHookChain, ::testing::ValuesIn(removal_orders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TableHooks, TheTypedFormCatchesAThrowingReplacement) {
    std::string text;
    void** vtable = vtable_of(make_shape());
    area_throws = false;
    ASSERT_EQ(tw::mod::add_vtable_hook(vtable, area_index, &area_throwing, &area_original, text), 0) << text;
    EXPECT_EQ(call_area(2), 13);
    area_throws = true;
    EXPECT_EQ(call_area(2), 6);
    area_throws = false;
    EXPECT_EQ(call_area(2), 6); // the replacement stays out
    EXPECT_EQ(tw::mod::remove_vtable_hook(vtable, area_index, &area_throwing, text), 0) << text;
}

TEST_F(TableHooks, TheShutdownPutsEveryEntryBack) {
    std::string text;
    void** vtable = vtable_of(make_shape());
    ASSERT_EQ(tw::mod::add_vtable_hook(vtable, area_index, &area_plus_100, &area_original, text), 0) << text;
    EXPECT_EQ(call_area(2), 106);
    EXPECT_GE(tw::hooks::remove_all_hooks(0), 1u);
    EXPECT_EQ(call_area(2), 6);
}

// ---- the import table ----------------------------------------------------------------------

using lstrlen_fn = int(WINAPI*)(LPCSTR);
lstrlen_fn lstrlen_original = nullptr;
int WINAPI lstrlen_plus_1000(LPCSTR text) { return lstrlen_original(text) + 1000; }
// Through the import slot as the compiler calls it (not inlined, as call_area).
__attribute__((noinline)) int measured(const char* text) { return lstrlenA(text); }

TEST_F(TableHooks, AnImportOfTheProgramCallsTheReplacementUntilRemoved) {
    std::string text;
    ASSERT_EQ(measured("abc"), 3);
    ASSERT_EQ(tw::mod::add_import_hook("kernel32.DLL", "lstrlenA", &lstrlen_plus_1000, &lstrlen_original, text), 0)
        << text;
    EXPECT_EQ(measured("abc"), 1003);
    EXPECT_EQ(tw::mod::remove_import_hook("KERNEL32.dll", "lstrlenA", &lstrlen_plus_1000, text), 0) << text;
    EXPECT_EQ(measured("abc"), 3);
}

tw::mod::vtable_hook<int(const shape*, int)> area_hook;
int area_times_ten(const shape* self, int scale) { return area_hook.original()(self, scale) * 10; }
tw::mod::import_hook<int WINAPI(LPCSTR)> lstrlen_hook;
int WINAPI lstrlen_doubled(LPCSTR text) { return lstrlen_hook.original()(text) * 2; }

TEST_F(TableHooks, TableHookObjectsGoWithTheirObjects) {
    void** vtable = vtable_of(make_shape());
    {
        area_hook = {vtable, area_index, &area_times_ten};
        ASSERT_TRUE(area_hook.place());
        EXPECT_EQ(area_hook.target(), static_cast<void*>(&vtable[area_index]));
        lstrlen_hook = {"kernel32.dll", "lstrlenA", &lstrlen_doubled};
        const tw::mod::hook_result placed = lstrlen_hook.place();
        ASSERT_TRUE(placed) << placed.error_text;
        EXPECT_EQ(call_area(2), 60);
        EXPECT_EQ(measured("abcd"), 8);
        auto moved = std::move(area_hook);
        EXPECT_FALSE(area_hook.is_placed());
        EXPECT_TRUE(moved.is_placed());
        EXPECT_EQ(call_area(2), 60);
        lstrlen_hook = {}; // removed by the assignment
        EXPECT_EQ(measured("abcd"), 4);
    } // moved goes here
    EXPECT_EQ(call_area(2), 6);
    tw::mod::import_hook<int WINAPI(LPCSTR)> missing("kernel32.dll", "NoSuchFunction", &lstrlen_doubled);
    const tw::mod::hook_result refused = missing.place();
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.error_text, "the game does not import this function from this DLL");
    EXPECT_FALSE(missing.is_placed());
}

std::uint64_t program_data[2] = {0x1234, 0}; // in the image, not code
void* data_pointer = &program_data;          // a slot in the image holding a data address

struct refusal {
    const char* name;
    std::int32_t result;
    const char* text;
};

TEST_F(TableHooks, RefusalsWriteNothing) {
    auto* replacement = reinterpret_cast<void*>(&area_plus_100);
    void** vtable = vtable_of(make_shape());
    static void* heap_table[4] = {};
    std::vector<void*> heap(4, entry_before);
    struct asked {
        refusal expected;
        std::int32_t got;
    };
    std::vector<asked> cases;
    auto ask = [&](refusal r, auto call) {
        void* sentinel = reinterpret_cast<void*>(0x5EE5);
        void* original = sentinel;
        std::string text = "left over";
        const std::int32_t got = call(&original, text);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(original, sentinel);
    };
    ask({"null vtable", 2, "invalid target"},
        [&](void** o, std::string& t) { return tw::mod::add_vtable_hook(nullptr, 0, replacement, o, t); });
    ask({"null replacement", 2, "no replacement function"},
        [&](void** o, std::string& t) { return tw::mod::add_vtable_hook(vtable, area_index, nullptr, o, t); });
    ask({"no place for the original", 2, "no place for the original"}, [&](void**, std::string& t) {
        return tw::mod::add_vtable_hook(vtable, area_index, replacement, nullptr, t);
    });
    ask({"a table on the heap", 2, "the slot is not in the game's image"},
        [&](void** o, std::string& t) { return tw::mod::add_vtable_hook(heap.data(), 1, replacement, o, t); });
    ask({"an index that wraps around", 2, "the slot is not in the game's image"},
        [&](void** o, std::string& t) { return tw::mod::add_vtable_hook(vtable, SIZE_MAX / 4, replacement, o, t); });
    ask({"an unaligned slot", 2, "the slot is not aligned to 8 bytes"}, [&](void** o, std::string& t) {
        return tw::mod::add_vtable_hook(reinterpret_cast<void**>(reinterpret_cast<char*>(vtable) + 4), area_index,
                                        replacement, o, t);
    });
    ask({"a slot holding a data address", 4, "the slot does not hold code"},
        [&](void** o, std::string& t) { return tw::mod::add_vtable_hook(&data_pointer, 0, replacement, o, t); });
    ask({"a slot holding null", 4, "the slot does not hold code"},
        [&](void** o, std::string& t) { return tw::mod::add_vtable_hook(heap_table, 0, replacement, o, t); });
    ask({"a DLL not imported", 2, "the game does not import this DLL"}, [&](void** o, std::string& t) {
        return tw::mod::add_import_hook("nosuch.dll", "lstrlenA", replacement, o, t);
    });
    ask({"a function not imported", 2, "the game does not import this function from this DLL"},
        [&](void** o, std::string& t) { return tw::mod::add_import_hook("kernel32.dll", "NoSuchFunction", replacement, o, t); });
    ask({"no DLL name", 2, "no DLL name or function name"},
        [&](void** o, std::string& t) { return tw::mod::add_import_hook(nullptr, "lstrlenA", replacement, o, t); });
    ask({"no function name", 2, "no DLL name or function name"},
        [&](void** o, std::string& t) { return tw::mod::add_import_hook("kernel32.dll", "", replacement, o, t); });
    EXPECT_EQ(vtable[area_index], entry_before);
    EXPECT_EQ(data_pointer, static_cast<void*>(&program_data));
    EXPECT_EQ(heap[1], entry_before);
    EXPECT_EQ(measured("abc"), 3);
}

} // namespace
