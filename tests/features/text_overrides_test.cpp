// Replacing game texts and writing the game's own texts back, in a fake game image of this
// process; temporary files in a folder of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/temp_files.hpp"
#include "runtime/features/text_chain.hpp"
#include "runtime/features/text_overrides.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"
#include "runtime/game/rva_translation.hpp"
#include "tests/features/fake_game.hpp"

namespace {

using namespace tw::features;
using features_test::fake_game;
namespace g = tw::game;

// Indexed by structure, then by first or second text. Rows 0 to 2 belong to the slots of the same
// number; row 3 is the alternative structure that slot 2 uses when the selector byte of the
// current object is set.
constexpr const char* own_texts[4][2] = {
    {"Start Voyage", "Load Logbook"}, {"Settings", "Controls"}, {"Workbench", "Inventory"}, {"Sea Chart", "Tide Table"}};
// In the same order as the rows of own_texts, so one index picks both the address and the text
// expected there.
constexpr std::uint32_t structure_rvas[4] = {g::text_structure_0_rva, g::text_structure_1_rva, g::text_structure_2_rva,
                                             g::text_structure_2_alt_rva};
constexpr const char* own_third_texts[3] = {"Harbour Master", "Dry Dock", "Lighthouse Keeper"};

// Puts the module's global state back to its starting point. It takes overrides_lock itself, so a
// caller must not hold that lock. Clearing temp_files drops the paths without deleting the files.
void reset_override_state() {
    tw::checked_lock guard(overrides_lock);
    for (auto& s : restore_slots) s = override_slot{};
    for (auto& s : override_slots) s = override_slot{};
    override_records.clear();
    temp_files.clear();
    // These may point at an object of an earlier test's fake_game, so they must not survive into
    // the next test.
    current_object = saved_object = nullptr;
    // With no function stored, write_back_text refuses to write until a replacement has looked the
    // function up again. Two tests rely on starting in that state.
    assign_game_text = nullptr;
    chain_forget_module(); // this process's shared record keeps no layer of an earlier test
}

class TextOverrides : public ::testing::Test {
protected:
    // The own texts are written first and the call log is cleared last, so a test counts just the
    // assignments made after the set-up.
    void SetUp() override {
        reset_override_state();
        for (int s = 0; s < 4; ++s)
            for (int t = 0; t < 2; ++t) fake_game::set_text(structure_text(s, t), own_texts[s][t]);
        object = game.new_object(game.address_of(g::text_object_class_rva));
        for (int slot = 0; slot < 3; ++slot) fake_game::set_text(third_text(object, slot), own_third_texts[slot]);
        game.set_current_object(object);
        fake_game::calls().clear();
    }
    void TearDown() override { reset_override_state(); }

    // The first text of a structure lies 16 bytes in and the second 32 bytes in. The index is a
    // structure, not a slot: 3 means the alternative structure of slot 2.
    std::byte* structure_text(int structure, int which) const {
        return game.at(structure_rvas[structure]) + (which == 0 ? 16 : 32);
    }
    // The third text lies in the current object rather than in a structure, at an offset that
    // differs by slot.
    static std::byte* third_text(std::byte* object, int slot) {
        return object + slot_locations[slot].third_text_offset;
    }
    void replace(int slot, int which, const char* text) {
        std::string error;
        ASSERT_TRUE(replace_game_text(slot, which, text, error)) << error;
        EXPECT_EQ(error, "");
    }
    // Texts 0 and 1 are read from the structure with the slot's own number, so this does not see
    // the alternative structure. Text 2 is read from the fixture's object, even after a test has
    // made another object current.
    std::string slot_text(int slot, int which) const {
        return which < 2 ? fake_game::text(structure_text(slot, which)) : fake_game::text(third_text(object, slot));
    }

    fake_game game;
    std::byte* object = nullptr;
};

// Both the flag and the characters must be gone: a text that is merely marked as not present, with
// its characters still stored, does not count as empty.
bool slot_empty(const override_slot& s) {
    for (const saved_text* t : {&s.first, &s.second, &s.third})
        if (t->present || !t->text.empty()) return false;
    return true;
}

TEST_F(TextOverrides, ReplacedTextsAreTheGamesOwnAgainAfterRestore) {
    // Numbers the replacements from "mod 0" to "mod 8", so no two texts are alike and one written
    // to the wrong place shows up. Slot 1, text 1 gets "mod 4", for example.
    for (int slot = 0; slot < 3; ++slot)
        for (int which = 0; which < 3; ++which) replace(slot, which, ("mod " + std::to_string(slot * 3 + which)).c_str());
    replace(1, 1, "mod again"); // the saved text stays the game's own
    for (int slot = 0; slot < 3; ++slot)
        for (int which = 0; which < 3; ++which) EXPECT_NE(slot_text(slot, which).substr(0, 4), "Star");
    EXPECT_EQ(slot_text(1, 1), "mod again");
    {
        tw::checked_lock guard(overrides_lock);
        // restore_slots keeps what the game had before the first replacement, and override_slots
        // keeps what was written last. After "mod 4" and then "mod again", the saved text is still
        // "Controls".
        EXPECT_EQ(restore_slots[1].second.text, "Controls");
        EXPECT_EQ(override_slots[1].second.text, "mod again");
        EXPECT_EQ(restore_slots[2].third.text, "Lighthouse Keeper");
        EXPECT_EQ(saved_object, object);
        EXPECT_EQ(reinterpret_cast<std::byte*>(assign_game_text), game.at(g::text_assign_function_rva));
    }

    fake_game::calls().clear();
    restore_override_slots(-1);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(slot_text(slot, 0), own_texts[slot][0]);
        EXPECT_EQ(slot_text(slot, 1), own_texts[slot][1]);
        EXPECT_EQ(slot_text(slot, 2), own_third_texts[slot]);
        EXPECT_TRUE(slot_empty(restore_slots[slot]));
        EXPECT_TRUE(slot_empty(override_slots[slot]));
    }
    // Ten replacements were made but nine texts are written back, one for each of the 3 x 3
    // places. The text replaced twice is restored in a single step, without passing through "mod
    // 4".
    EXPECT_EQ(fake_game::calls().size(), 9u);
    fake_game::calls().clear();
    restore_override_slots(-1); // nothing left to write
    EXPECT_TRUE(fake_game::calls().empty());
}

// A text the game (or anyone but this module) changed after the replacement is not this
// module's any more: the restore leaves it, for the structure texts and the third text alike.
TEST_F(TextOverrides, TextChangedSinceTheReplacementIsLeftAsItIs) {
    replace(0, 0, "mod first");
    replace(0, 1, "mod second");
    replace(1, 2, "mod third");
    fake_game::set_text(structure_text(0, 0), "the game's new text");
    fake_game::set_text(third_text(object, 1), "the game's new third");
    // The replacements called the assign function as well. Clearing the log here leaves the
    // restore's own calls to count.
    fake_game::calls().clear();
    restore_override_slots(-1);
    EXPECT_EQ(slot_text(0, 0), "the game's new text");
    EXPECT_EQ(slot_text(1, 2), "the game's new third");
    EXPECT_EQ(slot_text(0, 1), own_texts[0][1]); // unchanged since: written back
    EXPECT_EQ(fake_game::calls().size(), 1u);

    // Replaced again over the game's new text: that one is what comes back.
    replace(0, 0, "mod once more");
    // The first restore emptied slot 0 even though it left that text alone. The replacement above
    // therefore saved "the game's new text" afresh; had the old entry survived, "Start Voyage"
    // would come back here.
    restore_override_slots(0);
    EXPECT_EQ(slot_text(0, 0), "the game's new text");
}

TEST_F(TextOverrides, RestoreSelectsSlotsAndOnlyMinusValuesTouchTheLists) {
    struct which_case {
        std::int32_t which;
        bool restored[3];
        bool lists_emptied;
    };
    // A negative value, -7 as much as -1, restores the three slots and empties both lists. 0 to 2
    // restore one slot and leave the lists. 3 and 100 match no slot and change nothing.
    const which_case cases[] = {
        {-1, {true, true, true}, true},  {-7, {true, true, true}, true},     {0, {true, false, false}, false},
        {1, {false, true, false}, false}, {2, {false, false, true}, false}, {3, {false, false, false}, false},
        {100, {false, false, false}, false},
    };
    for (const which_case& c : cases) {
        SCOPED_TRACE(c.which);
        for (int slot = 0; slot < 3; ++slot) replace(slot, 0, "mod");
        {
            tw::checked_lock guard(overrides_lock);
            override_records.push_back({{"a", "b", "c", "d"}, {1, 2}});
            // The path is meant to name no file, so the entry has to go although there is nothing
            // to delete.
            temp_files.push_back(L"Z:\\nonexistent\\tw_mods_never_written.tmp");
        }
        restore_override_slots(c.which);
        for (int slot = 0; slot < 3; ++slot) {
            // Comparing two booleans checks both directions at once: a selected slot must hold the
            // game's own text, and an unselected one must not.
            EXPECT_EQ(slot_text(slot, 0) == own_texts[slot][0], c.restored[slot]) << slot;
            EXPECT_EQ(slot_empty(restore_slots[slot]), c.restored[slot]) << slot;
            // A slot that was not selected keeps its saved text, so a later call can still restore
            // it.
            EXPECT_EQ(restore_slots[slot].first.present, !c.restored[slot]) << slot;
        }
        EXPECT_EQ(override_records.empty(), c.lists_emptied);
        EXPECT_EQ(temp_files.empty(), c.lists_emptied);
        // Clears what the case left behind. After the case with 3, for instance, all three slots
        // and both lists are still filled and would carry over into the next case.
        restore_override_slots(-1);
    }
}

TEST_F(TextOverrides, NothingIsWrittenWithoutTheAssignFunctionButTheSlotIsEmptied) {
    {
        tw::checked_lock guard(overrides_lock);
        // The slots are filled by hand because replace_game_text would also store the assign
        // function, which has to stay null here. The saved texts differ from the game's own, so a
        // write would be noticed.
        restore_slots[0].first = {true, "saved first"};
        restore_slots[0].second = {true, "saved second"};
        override_slots[0].first = {true, "mod first"};
    }
    restore_override_slots(-1);
    EXPECT_TRUE(fake_game::calls().empty());
    EXPECT_EQ(slot_text(0, 0), "Start Voyage");
    EXPECT_EQ(slot_text(0, 1), "Load Logbook");
    // The slot is emptied even though nothing could be written. The saved texts are gone after
    // this, and a later restore has nothing to try again with.
    EXPECT_TRUE(slot_empty(restore_slots[0]));
    EXPECT_TRUE(slot_empty(override_slots[0]));
}

TEST_F(TextOverrides, ThirdTextIsNotWrittenOnceTheCurrentObjectChanged) {
    replace(0, 2, "mod third");
    std::byte* other = game.new_object(game.address_of(g::text_object_class_rva));
    game.set_current_object(other);
    replace(0, 0, "mod first"); // sees the new current object
    {
        tw::checked_lock guard(overrides_lock);
        // Replacing a structure text refreshes current_object but leaves saved_object alone, which
        // remains the object whose third text was saved. The restore compares the two before it
        // writes a third text.
        EXPECT_EQ(current_object, other);
        EXPECT_EQ(saved_object, object);
    }
    restore_override_slots(-1);
    // The structure texts do not depend on the current object, so this one goes back while the
    // third text of the old object stays replaced. The slot ends up empty either way.
    EXPECT_EQ(slot_text(0, 0), "Start Voyage");
    EXPECT_EQ(fake_game::text(third_text(object, 0)), "mod third");
    EXPECT_TRUE(slot_empty(restore_slots[0]));
}

TEST_F(TextOverrides, ThirdTextOfAnObjectThatLostItsClassIsNotWritten) {
    replace(1, 2, "mod third");
    const std::uint64_t other_class = 0x1234;
    // Overwrites the class in the object's first 8 bytes. current_object and saved_object still
    // agree, so the class check alone can stop the write.
    std::memcpy(object, &other_class, 8);
    fake_game::calls().clear();
    restore_override_slots(-1);
    EXPECT_TRUE(fake_game::calls().empty());
    EXPECT_EQ(fake_game::text(third_text(object, 1)), "mod third");
    EXPECT_TRUE(slot_empty(restore_slots[1]));
}

TEST_F(TextOverrides, ThirdTextsOfAnEarlierObjectAreDroppedWhenANewOneIsSaved) {
    replace(0, 2, "on the first object");
    std::byte* other = game.new_object(game.address_of(g::text_object_class_rva));
    fake_game::set_text(third_text(other, 1), "other's own");
    game.set_current_object(other);
    // Saving a third text from a new object drops the third texts saved from the earlier one. Slot
    // 1 is then restored on the second object, while slot 0 of the first object keeps its
    // replacement because its saved text is gone.
    replace(1, 2, "on the second object");
    restore_override_slots(-1);
    EXPECT_EQ(fake_game::text(third_text(other, 1)), "other's own");
    EXPECT_EQ(fake_game::text(third_text(object, 0)), "on the first object");
}

TEST_F(TextOverrides, SelectorByteSendsSlotTwoToTheAlternativeStructure) {
    // A selector byte of 1 moves the first two texts of slot 2 to structure 3. The third text
    // stays in the object.
    object[g::current_object_selector_offset] = std::byte{1};
    replace(2, 0, "mod alt first");
    replace(2, 2, "mod third");
    EXPECT_EQ(fake_game::text(structure_text(3, 0)), "mod alt first");
    EXPECT_EQ(fake_game::text(structure_text(2, 0)), "Workbench");
    {
        tw::checked_lock guard(overrides_lock);
        EXPECT_EQ(restore_slots[2].first.text, "Sea Chart");
        // Added by hand, with no replacement recorded in override_slots. There is then no text to
        // compare the game's with, and the restore writes the saved one over "Tide Table".
        restore_slots[2].second = {true, "saved second"};
    }
    restore_override_slots(2);
    EXPECT_EQ(fake_game::text(structure_text(3, 0)), "Sea Chart");
    EXPECT_EQ(fake_game::text(structure_text(3, 1)), "saved second");
    EXPECT_EQ(fake_game::text(structure_text(2, 1)), "Inventory");
    EXPECT_EQ(fake_game::text(third_text(object, 2)), "Lighthouse Keeper"); // still at offset 320
}

// The server build has no class for the current text object (resolve(0xB792A0) is null):
// an object whose first word is 0 must not pass for one. The structures' texts still go
// back, at their translated addresses, slot 2's to the alternative one by the selector.
TEST_F(TextOverrides, OnTheServerBuildOnlyTheStructureTextsGoBack) {
    tw::game::current_game().set_base_for_testing(game.base(), true);
    const std::uint32_t server_structure_0 = tw::game::translate_client_rva(g::text_structure_0_rva);
    const std::uint32_t server_structure_2_alt = tw::game::translate_client_rva(g::text_structure_2_alt_rva);
    // These three checks guard the premise of the test: both structures have an address on the
    // server build and the text object class has none. Otherwise the expectations below would
    // prove nothing.
    ASSERT_NE(server_structure_0, 0u);
    ASSERT_NE(server_structure_2_alt, 0u);
    ASSERT_EQ(tw::game::translate_client_rva(g::text_object_class_rva), 0u);

    // The class word is 0, the same value as the class that could not be resolved. A bare
    // comparison of the two would match and let the third text be written.
    std::byte* classless = game.new_object(0);
    classless[g::current_object_selector_offset] = std::byte{1};
    fake_game::set_text(third_text(classless, 0), "mod third");
    {
        tw::checked_lock guard(overrides_lock);
        assign_game_text = reinterpret_cast<assign_function>(game.at(g::text_assign_function_rva));
        restore_slots[0].first = {true, "own first"};
        restore_slots[0].third = {true, "own third"};
        restore_slots[2].second = {true, "own second"};
        // Both pointers name the same object, so a changed current object cannot be what holds the
        // third text back. The selector byte of that object is still read.
        current_object = saved_object = classless;
    }
    restore_override_slots(-1);
    // Three texts were saved and two are written, in slot order: the first text of slot 0 at
    // offset 16, then the second text of slot 2 at offset 32 of the alternative structure.
    ASSERT_EQ(fake_game::calls().size(), 2u);
    EXPECT_EQ(fake_game::calls()[0].destination, game.at(server_structure_0) + 16);
    EXPECT_EQ(fake_game::calls()[0].text, "own first");
    EXPECT_EQ(fake_game::calls()[1].destination, game.at(server_structure_2_alt) + 32);
    EXPECT_EQ(fake_game::calls()[1].text, "own second");
    EXPECT_EQ(fake_game::text(third_text(classless, 0)), "mod third");
    EXPECT_TRUE(slot_empty(restore_slots[0]));
    EXPECT_TRUE(slot_empty(restore_slots[2]));
}

TEST_F(TextOverrides, UnreadableSelectorMeansTheFirstStructure) {
    replace(2, 0, "mod");
    std::byte* freed = game.new_object(game.address_of(g::text_object_class_rva));
    game.free_object(freed);
    {
        tw::checked_lock guard(overrides_lock);
        // Set after the replacement, which would have refreshed current_object. The selector now
        // lies in freed memory, so the restore has to find it unreadable and fall back to
        // structure 2 instead of following the pointer.
        current_object = freed;
    }
    restore_override_slots(2);
    EXPECT_EQ(fake_game::text(structure_text(2, 0)), "Workbench");
}

TEST_F(TextOverrides, WriteBackTextChecksEverythingBeforeCalling) {
    std::byte* destination = structure_text(0, 0);
    EXPECT_FALSE(write_back_text(destination, "x")); // no assign function yet
    replace(0, 0, "mod");
    fake_game::calls().clear();
    // write_back_text runs with overrides_lock held from here on, so it must not take that lock
    // itself: a second lock on the same thread would throw. The guard ends with the test body,
    // before TearDown locks again.
    tw::checked_lock guard(overrides_lock);
    EXPECT_FALSE(write_back_text(nullptr, "x"));
    std::byte* freed = game.new_object(0);
    game.free_object(freed);
    // A pointer that is not null is not enough. The memory behind it is checked before the assign
    // function is called, so the call log stays empty.
    EXPECT_FALSE(write_back_text(freed, "x"));
    EXPECT_TRUE(fake_game::calls().empty());
    EXPECT_TRUE(write_back_text(destination, "back"));
    ASSERT_EQ(fake_game::calls().size(), 1u);
    EXPECT_EQ(fake_game::calls()[0].destination, destination);
    EXPECT_EQ(fake_game::calls()[0].text, "back");
}

TEST_F(TextOverrides, ReplaceRefusesWhatItCannotDoSafely) {
    struct refusal {
        std::int32_t slot, which;
        const char* text;
        const char* reason;
    };
    // Slots and texts both run from 0 to 2. The slot is tried just past each end and the text just
    // past its upper end; a null text is refused even where slot and text exist.
    const refusal bad_arguments[] = {
        {3, 0, "x", "no such text slot"}, {-1, 0, "x", "no such text slot"},
        {0, 3, "x", "no such text in a slot"}, {0, 0, nullptr, "no text"}};
    for (const refusal& r : bad_arguments) {
        std::string error;
        EXPECT_FALSE(replace_game_text(r.slot, r.which, r.text, error));
        EXPECT_EQ(error, r.reason);
    }
    std::string error;
    // Text 2 lies in the current object, so it cannot be replaced without one, or with one whose
    // class word is wrong.
    game.set_current_object(nullptr);
    EXPECT_FALSE(replace_game_text(0, 2, "x", error));
    EXPECT_EQ(error, "the game has no current text object");
    std::byte* wrong = game.new_object(0x1234);
    game.set_current_object(wrong);
    EXPECT_FALSE(replace_game_text(0, 2, "x", error));
    EXPECT_EQ(error, "the current text object is not of the expected class");
    // A text object whose characters are gone.
    auto* damaged = reinterpret_cast<features_test::game_text*>(structure_text(1, 0));
    char* kept = damaged->data;
    std::byte* freed = game.new_object(0);
    game.free_object(freed);
    // The text object itself stays readable and just its character pointer leads to freed memory.
    // The replacement must read the old text before it writes, so it is refused with nothing
    // assigned and nothing saved.
    damaged->data = reinterpret_cast<char*>(freed);
    EXPECT_FALSE(replace_game_text(1, 0, "x", error));
    EXPECT_EQ(error, "the game's own text could not be read");
    // Put back at once, so that nothing later reads through the dangling pointer.
    damaged->data = kept;
    EXPECT_TRUE(fake_game::calls().empty());
    EXPECT_TRUE(slot_empty(restore_slots[1]));
}

TEST(TextOverridesWithoutGame, ReplaceFindsNoAssignFunction) {
    // There is no fixture here to do this, and a stored assign function from an earlier test would
    // hide the missing one.
    reset_override_state();
    std::string error;
    EXPECT_FALSE(replace_game_text(0, 0, "x", error));
    EXPECT_EQ(error, "the game's text-assign function is not in this build");
    restore_override_slots(-1); // no game: resolve gives null, nothing is touched
}

// ---- Temporary files

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        reset_override_state();
        clear_override_files();
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        // The test name and process id keep test programs that run at the same time out of each
        // other's folder. The base path is read before TMP is changed below.
        folder = std::filesystem::path(base) /
                 (std::string("features_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                  std::to_string(GetCurrentProcessId()));
        // Process ids are used again, so a folder of this name may be left from an earlier run.
        // The tests need it empty.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        GetEnvironmentVariableW(L"TMP", saved_tmp, MAX_PATH);
        // Windows looks at TMP first when asked for the temp folder, so the files of
        // write_temp_file land in this test's own folder.
        SetEnvironmentVariableW(L"TMP", (folder.wstring() + L"\\").c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TMP", saved_tmp);
        // This drops the recorded paths without deleting anything. The files go with the folder
        // below, where the error code keeps a file that cannot be removed from throwing during
        // teardown.
        reset_override_state();
        clear_override_files();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::wstring write(const std::string& bytes, const char* extension = nullptr) {
        std::string error;
        std::wstring path = write_temp_file(bytes.data(), bytes.size(), extension, error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }
    // Binary mode keeps the stream from turning \r\n into \n, which would make the comparison with
    // the written bytes fail.
    static std::string content(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder;
    wchar_t saved_tmp[MAX_PATH] = {};
};

TEST_F(TempFiles, WrittenInTheTempFolderRecordedAndCurrent) {
    // The length is given because the text contains a zero byte: 8 + 2 + 1 + 6 = 17. Without it
    // the string would end after 10 characters, and a write that stops at the zero would go
    // unnoticed.
    const std::string bytes("line one\r\n\0binary", 17);
    const std::wstring first = write(bytes, ".dat");
    const std::wstring second = write("");
    EXPECT_EQ(std::filesystem::path(first).parent_path(), folder);
    EXPECT_EQ(std::filesystem::path(first).extension(), ".dat");
    EXPECT_EQ(content(first), bytes);
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_EQ(std::filesystem::file_size(second), 0u);
    EXPECT_NE(first, second);
    // Both paths are recorded in the order of writing, while current_temp_file names the latest
    // one alone.
    EXPECT_EQ(temp_files, (std::vector<std::wstring>{first, second}));
    EXPECT_EQ(current_temp_file, second);
}

TEST_F(TempFiles, BadArgumentsAreRefused) {
    // An accepted extension needs a dot followed by at least one character, without path
    // separators, further dots as in "..\x", or spaces. Length counts too: 17 characters with the
    // dot are refused here, and the 15 in the last check pass.
    const char* bad_extensions[] = {"txt", ".", ".a/b", ".a\\b", "..\\x", ".sixteen_chars_xx", ".a b"};
    for (const char* extension : bad_extensions) {
        std::string error;
        EXPECT_TRUE(write_temp_file("x", 1, extension, error).empty()) << extension;
        EXPECT_EQ(error, "the extension is not a plain file extension");
    }
    std::string error;
    EXPECT_TRUE(write_temp_file(nullptr, 5, nullptr, error).empty());
    EXPECT_EQ(error, "no data");
    // The refusals come before a file is created or recorded, so both the list and the folder are
    // still empty.
    EXPECT_TRUE(temp_files.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_FALSE(write(".", ".fifteen_chars_").empty());
}

TEST_F(TempFiles, ClearOverrideFilesDeletesOnlyTheCurrentFileAndEmptiesTheRecords) {
    const std::wstring first = write("1");
    const std::wstring second = write("2");
    {
        tw::checked_lock guard(files_lock);
        file_records.push_back({"record", {1, 2}, {1, 2, 3}});
        file_values.push_back(42);
    }
    // Just the second file is current, so it is deleted here. The first remains recorded in
    // temp_files, and it takes the restore with -1 further down to delete it.
    clear_override_files();
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(file_records.empty());
    EXPECT_TRUE(file_values.empty());
    EXPECT_TRUE(current_temp_file.empty());
    clear_override_files(); // no current file: nothing is deleted
    EXPECT_TRUE(std::filesystem::exists(first));
    restore_override_slots(-1);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(temp_files.empty());
}

TEST_F(TempFiles, FileDeletedBySomeoneElseFirstDoesNotKeepTheNextFromDeletion) {
    const std::wstring first = write("1");
    const std::wstring second = write("2");
    // Deleting the first recorded file makes the restore's own attempt fail on it. The restore
    // must still go on to the second.
    ASSERT_TRUE(DeleteFileW(first.c_str()));
    restore_override_slots(-1);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(temp_files.empty());
}

TEST_F(TempFiles, FileInUseIsSkippedAndDropped) {
    const std::wstring busy = write("busy");
    const std::wstring other = write("other");
    // A share mode of 0 keeps others from opening or deleting the file while this handle is open,
    // so the restore cannot delete it.
    HANDLE held = CreateFileW(busy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    restore_override_slots(-1);
    CloseHandle(held);
    // The handle is closed by now, but the one attempt was made while it was open. The path has
    // left the list, so no later restore will try again.
    EXPECT_TRUE(std::filesystem::exists(busy));
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_TRUE(temp_files.empty());
}

} // namespace
