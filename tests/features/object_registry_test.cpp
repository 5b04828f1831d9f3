// Marking game objects and clearing the marks at shutdown, with objects in memory of their
// own that a test can free.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/object_registry.hpp"
#include "runtime/game/game_interface.hpp"
#include "tests/features/fake_game.hpp"

namespace {

using namespace tw::features;
using features_test::fake_game;

// The mark sits at a byte offset inside raw object memory, so both helpers copy its 8 bytes with
// memcpy instead of casting the pointer. That needs no alignment and breaks no aliasing rule.
std::uint64_t mark_of(const std::byte* object) {
    std::uint64_t mark;
    std::memcpy(&mark, object + tw::game::object_mark_offset, 8);
    return mark;
}

void set_mark(std::byte* object, std::uint64_t mark) {
    std::memcpy(object + tw::game::object_mark_offset, &mark, 8);
}

class ObjectRegistry : public ::testing::Test {
protected:
    // The registry is global state that outlives a fixture, so it is released before a test as
    // well as after it. Entries left from elsewhere would spoil the size checks and point at
    // objects of an earlier fake_game.
    void SetUp() override { release_object_registry(); }
    void TearDown() override { release_object_registry(); }
    std::uint64_t markable_class() const { return game.address_of(tw::game::markable_object_class_rva); }
    // ASSERT_TRUE ends just this helper when it fails. The calling test carries on, with the
    // failure recorded.
    void mark(std::byte* object, std::uint64_t value) {
        std::string error;
        ASSERT_TRUE(mark_game_object(object, value, "test", error)) << error;
    }
    fake_game game;
};

TEST_F(ObjectRegistry, MarkActivatesTheRegistryAndReleaseClearsTheMark) {
    std::byte* object = game.new_object(markable_class());
    mark(object, 0xAB);
    EXPECT_EQ(mark_of(object), 0xABu);
    {
        tw::checked_lock guard(object_registry_lock);
        EXPECT_TRUE(registry_active);
        EXPECT_EQ(expected_class, markable_class());
        ASSERT_EQ(object_registry.size(), 1u);
        EXPECT_EQ(object_registry[0].game_object, object);
        EXPECT_EQ(object_registry[0].name, "test");
        EXPECT_EQ(marks_written, 1u);
    }
    release_object_registry();
    EXPECT_EQ(mark_of(object), 0u);
    tw::checked_lock guard(object_registry_lock);
    EXPECT_FALSE(registry_active);
    EXPECT_TRUE(object_registry.empty());
    EXPECT_EQ(marks_written, 0u);
}

TEST_F(ObjectRegistry, InactiveRegistryWritesNothingAndIsEmptied) {
    std::byte* object = game.new_object(markable_class());
    set_mark(object, 7);
    {
        tw::checked_lock guard(object_registry_lock);
        // The entries are pushed by hand rather than through mark_game_object, so registry_active
        // stays false while the class and both object pointers are valid. The inactive flag alone
        // must keep the release from writing: the mark stays 7, yet both entries go.
        expected_class = markable_class();
        object_registry.push_back({"a", "b", {}, object, {}});
        object_registry.push_back({"c", "d", {}, object, {}});
    }
    release_object_registry();
    EXPECT_EQ(mark_of(object), 7u);
    EXPECT_TRUE(object_registry.empty());
}

TEST_F(ObjectRegistry, NullFreedAndForeignObjectsAreLeftAloneAndAllEntriesGo) {
    std::byte* live = game.new_object(markable_class());
    std::byte* freed = game.new_object(markable_class());
    std::byte* foreign = game.new_object(markable_class());
    // All three objects must still be live and of the right class here, since mark_game_object
    // would refuse them otherwise. They are spoiled after their entries exist.
    mark(freed, 1);
    mark(foreign, 2);
    mark(live, 3);
    game.free_object(freed);
    const std::uint64_t another_class = markable_class() + 8;
    // The first 8 bytes of an object hold its class, so this turns it into an object of another
    // class without touching its mark, which must still be 2 after the release.
    std::memcpy(foreign, &another_class, 8);
    {
        tw::checked_lock guard(object_registry_lock);
        // The null entry stands at the front, so the release has to get past it before it can
        // clear the mark of the live object.
        object_registry.push_front({"null", "", {}, nullptr, {}});
        EXPECT_EQ(object_registry.size(), 4u);
    }
    release_object_registry();
    EXPECT_EQ(mark_of(foreign), 2u);
    EXPECT_EQ(mark_of(live), 0u);
    EXPECT_TRUE(object_registry.empty());
}

TEST_F(ObjectRegistry, SameObjectTwiceIsClearedTwice) {
    std::byte* object = game.new_object(markable_class());
    mark(object, 5);
    // The second mark overwrites 5 with 6 and adds a second entry for the same object. The release
    // sets the mark to 0 and does not bring 5 back.
    mark(object, 6);
    EXPECT_EQ(mark_of(object), 6u);
    EXPECT_EQ(object_registry.size(), 2u);
    release_object_registry();
    EXPECT_EQ(mark_of(object), 0u);
    EXPECT_TRUE(object_registry.empty());
}

TEST_F(ObjectRegistry, MarkRefusesWhatItMustNotWrite) {
    std::byte* foreign = game.new_object(markable_class() ^ 0xFF);
    std::byte* freed = game.new_object(markable_class());
    // An object whose mark field lies past the end of its readable memory: one committed page
    // followed by a reserved one.
    std::byte* page = game.new_object(markable_class(), 4096);
    auto* reservation = static_cast<std::byte*>(VirtualAlloc(nullptr, 2 * 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(reservation, nullptr);
    ASSERT_NE(VirtualAlloc(reservation, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // The object starts 64 bytes before the end of the committed page. Its class word can be read
    // and is correct, so the refusal has to come from the mark field, which falls into the
    // reserved page.
    std::byte* short_object = reservation + 4096 - 64;
    const std::uint64_t object_class = markable_class();
    std::memcpy(short_object, &object_class, 8);
    game.free_object(freed); // last: no later allocation takes its place
    struct refusal {
        void* object;
        std::uint64_t mark;
        const char* reason;
    };
    // Each row fails for one reason. The last object is readable and of the right class, so just
    // its mark of 0 is refused: 0 is also what a cleared mark looks like.
    const refusal cases[] = {
        {nullptr, 1, "no game object"},
        {freed, 1, "the game object is not readable"},
        {short_object, 1, "the game object is not readable"},
        {foreign, 1, "the game object is not of the markable class"},
        {page, 0, "a mark must not be 0"},
    };
    for (const refusal& r : cases) {
        std::string error;
        EXPECT_FALSE(mark_game_object(r.object, r.mark, nullptr, error));
        EXPECT_EQ(error, r.reason);
    }
    EXPECT_EQ(mark_of(foreign), 0u);
    EXPECT_EQ(mark_of(page), 0u);
    EXPECT_TRUE(object_registry.empty());
    // MEM_RELEASE takes the base of the reservation and a size of 0, and frees both pages
    // together.
    VirtualFree(reservation, 0, MEM_RELEASE);
}

// A plain TEST without the fixture: no fake_game exists, so the class cannot be resolved. The
// local buffer is readable and the mark is not 0, which leaves the missing class as the reason for
// the refusal.
TEST(ObjectRegistryWithoutGame, NoMarkableClassNoMark) {
    std::string error;
    alignas(8) std::byte object[256] = {};
    EXPECT_FALSE(mark_game_object(object, 1, nullptr, error));
    EXPECT_EQ(error, "this game build has no markable objects");
    EXPECT_FALSE(registry_active);
}

} // namespace
