// The embedded mapping as compiled into the module: every recorded property of release
// 1.15.27 and what the stand-in game relies on. A damaged or regenerated data set that loses
// one of them fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/game/game_mapping.hpp"
#include "runtime/game/rva_translation.hpp"

namespace tw::game {
namespace {

static_assert(client_mapping.entries.size() == 194 && server_mapping.entries.size() == 194);
static_assert(mapping_version == "1.15.27" && mapping_build == "26998475");
static_assert(client_mapping.entries[0].name == "matrix.position");

struct named_group {
    std::uint64_t group;
    std::vector<std::string_view> names;
};

const std::vector<named_group> expected_groups = {
    {0, {
        "matrix.position", "server.getPlayers", "server.getAstroPos", "server.getPlayerName",
        "server.getPlayerPos", "server.setPlayerPos", "server.getPlayerCharacterID",
        "server.getPlayerLookDirection", "server.spawnCharacter", "server.spawnAnimal",
        "server.spawnCreature", "server.spawnEquipment", "server.getCharacterData",
        "server.killCharacter", "server.reviveCharacter", "server.setCharacterData",
        "server.setCharacterItem", "server.getCharacterItem", "server.setCharacterSeated",
        "server.setCreatureSeated", "server.setSeated", "server.getCharacterVehicle",
        "server.setCreatureMoveTarget", "server.setCharacterTooltip", "server.setCreatureTooltip",
        "server.banPlayer", "server.kickPlayer", "server.addAdmin", "server.removeAdmin",
        "server.addAuth", "server.removeAuth", "server.setAITargetCharacter",
        "server.setAICharacterTeam", "server.setAICharacterTargetTeam", "server.getOilDeposits",
    }},
    {1, {
        "property.checkbox", "property.slider", "server.spawnAddonVehicle",
        "server.spawnVehicleSavefile", "server.spawnVehicle", "server.despawnVehicle",
        "server.despawnVehicleGroup", "server.getVehiclePos", "server.setVehiclePos",
        "server.resetVehicleState", "server.setVehiclePosSafe", "server.moveVehicle",
        "server.moveVehicleSafe", "server.getVehicleData", "server.getVehiclesByName",
        "server.getVehicleComponents", "server.getVehicleGroup", "server.setVehicleEditable",
        "server.setVehicleInvulnerable", "server.setVehicleShowOnMap", "server.cleanVehicles",
        "server.getVideoTutorial", "server.getTutorial", "server.setTutorial",
        "server.getVehicleFireCount", "server.setVehicleTooltip", "server.getVehicleSimulating",
        "server.getVehicleLocal", "server.setVehicleTransponder", "server.spawnVehicleRope",
        "server.setVehicleSeat", "server.getVehicleSeat", "server.getVehicleSign",
        "server.pressVehicleButton", "server.getVehicleButton", "server.setVehicleKeypad",
        "server.getVehicleDial", "server.setVehicleTank", "server.getVehicleTank",
        "server.setVehicleBattery", "server.getVehicleBattery", "server.setVehicleHopper",
        "server.getVehicleHopper", "server.setVehicleWeapon", "server.getVehicleWeapon",
        "server.getVehicleRopeHook", "server.setAITarget", "server.setAIState",
        "server.getAITarget", "server.setAITargetVehicle", "server.setAIVehicleTeam",
        "server.dlcWeapons",
    }},
    {2, {
        "server.getMapID", "server.removeMapID", "server.addMapObject", "server.removeMapObject",
        "server.addMapLine", "server.removeMapLine", "server.addMapLabel", "server.removeMapLabel",
        "server.getZones", "server.isInZone", "server.setCurrency", "server.getCurrency",
        "server.getResearchPoints", "server.getOceanTransform", "server.getTileTransform",
        "server.getTile", "server.getStartTile", "server.getDateValue", "server.getDate",
        "server.getWeather", "server.setWeather", "server.getTime", "server.getTimeMillisec",
        "server.getTilePurchased", "server.getOceanFloor", "server.pathfindOcean",
        "server.pathfind", "server.clearRadiation", "server.getSeasonalEvent",
        "server.spawnExplosion", "server.spawnTsunami", "server.spawnWhirlpool",
        "server.cancelGerstner", "server.spawnTornado", "server.spawnMeteor",
        "server.spawnMeteorShower", "server.spawnVolcano", "server.getVolcanos",
        "server.getTileInventory", "server.setTileInventory", "server.getOilSpill",
        "server.setOilSpill", "server.clearOilSpill", "server.getFishData",
        "server.getFishHotspots",
    }},
    {3, {
        "matrix.multiply", "matrix.multiplyXYZW", "matrix.invert", "matrix.transpose",
        "matrix.identity", "matrix.rotationX", "matrix.rotationY", "matrix.rotationZ",
        "matrix.translation", "matrix.distance", "matrix.rotationToFaceXZ",
        "server.getPlaylistPath", "server.getAddonPath", "server.setGroupPos",
        "server.setGroupPosSafe", "server.moveGroup", "server.moveGroupSafe",
        "server.isLocationClear", "server.spawnObject", "server.despawnObject",
        "server.getObjectPos", "server.setObjectPos", "server.getObjectSimulating",
        "server.getObjectData", "server.save", "server.spawnMissionLocation",
        "server.spawnAddonLocation", "server.spawnThisPlaylistMissionLocation",
        "server.spawnThisAddonLocation", "server.spawnNamedAddonLocation",
        "server.spawnMissionComponent", "server.spawnAddonComponent", "server.getPlaylistCount",
        "server.getAddonCount", "server.getPlaylistData", "server.getAddonData",
        "server.getLocationData", "server.getLocationComponentData", "server.spawnFire",
        "server.setFireData", "server.getFireData", "server.getGameSettings",
        "server.setGameSetting", "server.httpGet", "server.isInTransformArea", "server.setPopup",
        "server.setPopupScreen", "server.removePopup", "server.addDamage", "server.getStartIsland",
        "server.getPlaylistIndexByName", "server.getPlaylistIndexCurrent", "server.getAddonIndex",
        "server.getLocationIndex", "server.dlcArid", "server.dlcSpace", "server.isDev",
    }},
    {4, {
        "log", "server.announce", "server.command", "server.notify", "server.setAudioMood",
    }},
};

const std::vector<std::vector<std::string_view>> shared_functions = {
    {"server.getCharacterData", "server.getObjectData"},
    {"server.setCharacterSeated", "server.setCreatureSeated", "server.setSeated"},
    {"server.setCharacterTooltip", "server.setCreatureTooltip"},
    {"server.spawnVehicleSavefile", "server.spawnVehicle"},
    {"server.getStartTile", "server.getStartIsland"},
    {"server.getPlaylistPath", "server.getAddonPath"},
    {"server.spawnMissionLocation", "server.spawnAddonLocation"},
    {"server.spawnThisPlaylistMissionLocation", "server.spawnThisAddonLocation",
     "server.spawnNamedAddonLocation"},
    {"server.spawnMissionComponent", "server.spawnAddonComponent"},
    {"server.getPlaylistCount", "server.getAddonCount"},
    {"server.getPlaylistData", "server.getAddonData"},
};

struct size_pair {
    std::uint32_t client;
    std::uint32_t server;
};
const std::map<std::string_view, size_pair> sizes_by_build = {
    {"server.banPlayer", {299, 303}},   {"server.addAdmin", {299, 303}},
    {"server.removeAdmin", {299, 303}}, {"server.addAuth", {299, 303}},
    {"server.removeAuth", {299, 303}},  {"server.getVideoTutorial", {234, 218}},
    {"server.save", {318, 655}},        {"server.isDev", {76, 0}},
};

const std::set<std::string_view> own_server_signature = {"server.getVideoTutorial", "server.save",
                                                         "server.isDev"};

const std::vector<const game_mapping*> both_mappings = {&client_mapping, &server_mapping};

const mapping_entry* find_entry(const game_mapping& mapping, std::string_view name) {
    for (const mapping_entry& e : mapping.entries)
        if (e.name == name) return &e;
    return nullptr;
}

// The row holding client rva, found independently of translate_rva.
const translation_range* row_holding(std::uint32_t rva) {
    auto after = std::upper_bound(rva_translation.begin(), rva_translation.end(), rva,
                                  [](std::uint32_t r, const translation_range& row) { return r < row.from; });
    if (after == rva_translation.begin()) return nullptr;
    const translation_range& row = *(after - 1);
    return std::uint64_t{rva} < std::uint64_t{row.from} + row.length ? &row : nullptr;
}

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string_view> tokens_of(std::string_view signature) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at <= signature.size()) {
        const std::size_t space = signature.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? signature.size() : space;
        tokens.push_back(signature.substr(at, end - at));
        at = end + 1;
    }
    return tokens;
}

TEST(MappingData, ReleaseTextsAndDigests) {
    EXPECT_EQ(mapping_version, "1.15.27");
    EXPECT_EQ(mapping_build, "26998475");
    for (const game_mapping* m : both_mappings) {
        EXPECT_EQ(m->expected_digest.size(), 64u);
        EXPECT_TRUE(is_lower_hex(m->expected_digest)) << m->expected_digest;
    }
}

TEST(MappingData, NamesInStoredOrderByGroup) {
    std::vector<std::pair<std::string_view, std::uint64_t>> expected;
    for (const named_group& g : expected_groups)
        for (std::string_view n : g.names) expected.emplace_back(n, g.group);
    ASSERT_EQ(expected.size(), 194u);
    for (std::size_t i = 0; i < 194; ++i) {
        const mapping_entry& c = client_mapping.entries[i];
        const mapping_entry& s = server_mapping.entries[i];
        EXPECT_EQ(c.name, expected[i].first) << "row " << i;
        EXPECT_EQ(s.name, expected[i].first) << "row " << i;
        EXPECT_EQ(c.group, expected[i].second) << c.name;
        EXPECT_GE(c.name.size(), 3u);
        EXPECT_LE(c.name.size(), 39u);
        // verification hands name and signature on as C strings
        EXPECT_EQ(c.name.data()[c.name.size()], '\0');
        EXPECT_EQ(s.name.data()[s.name.size()], '\0');
        EXPECT_EQ(c.signature.data()[c.signature.size()], '\0');
        EXPECT_EQ(s.signature.data()[s.signature.size()], '\0');
    }
    // runs of ascending groups, counted from the table itself
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < 194; ++i) {
        const std::uint64_t g = client_mapping.entries[i].group;
        if (i == 0 || g != client_mapping.entries[i - 1].group) {
            EXPECT_EQ(g, runs.size()) << "groups out of order at row " << i;
            runs.push_back(0);
        }
        ++runs.back();
    }
    EXPECT_EQ(runs, (std::vector<std::size_t>{35, 52, 45, 57, 5}));
}

TEST(MappingData, TellingRows) {
    struct telling {
        std::string_view name;
        std::uint64_t group;
        std::uint32_t client_rva, server_rva, size;
    };
    const telling rows[] = {
        {"matrix.position", 0, 0x330960, 0x2431A0, 354},
        {"server.getPlayers", 0, 0x5A10E0, 0x4A9490, 1282},
        {"property.checkbox", 1, 0x59F440, 0x4A77F0, 611},
        {"server.getMapID", 2, 0x5AA5F0, 0x4B2990, 347},
        {"matrix.multiply", 3, 0x32F540, 0x241D80, 381},
        {"log", 4, 0x32F330, 0x241B70, 519},
        {"server.setAudioMood", 4, 0x5A6790, 0x4AEB40, 673},
    };
    for (const telling& t : rows) {
        const mapping_entry* c = find_entry(client_mapping, t.name);
        const mapping_entry* s = find_entry(server_mapping, t.name);
        ASSERT_TRUE(c && s) << t.name;
        EXPECT_EQ(c->group, t.group) << t.name;
        EXPECT_EQ(c->rva, t.client_rva) << t.name;
        EXPECT_EQ(s->rva, t.server_rva) << t.name;
        EXPECT_EQ(c->size, t.size) << t.name;
        EXPECT_EQ(s->size, t.size) << t.name;
    }
}

TEST(MappingData, RvaBounds) {
    for (const mapping_entry& e : client_mapping.entries) {
        EXPECT_GE(e.rva, 0x32F330u) << e.name;
        EXPECT_LE(e.rva, 0x5BAE60u) << e.name;
    }
    for (const mapping_entry& e : server_mapping.entries) {
        EXPECT_GE(e.rva, 0x241B70u) << e.name;
        EXPECT_LE(e.rva, 0x4C3320u) << e.name;
    }
}

TEST(MappingData, NamesShareAFunctionExactlyAsListed) {
    std::map<std::string_view, std::size_t> sharing;
    for (std::size_t i = 0; i < shared_functions.size(); ++i)
        for (std::string_view n : shared_functions[i]) sharing[n] = i;
    for (const game_mapping* m : both_mappings) {
        for (const mapping_entry& a : m->entries) {
            for (const mapping_entry& b : m->entries) {
                if (&a == &b) continue;
                const bool listed = sharing.count(a.name) && sharing.count(b.name) &&
                                    sharing[a.name] == sharing[b.name];
                EXPECT_EQ(a.rva == b.rva, listed) << a.name << " / " << b.name;
            }
        }
    }
}

TEST(MappingData, SizesDifferOnlyInTheEightRows) {
    for (std::size_t i = 0; i < 194; ++i) {
        const mapping_entry& c = client_mapping.entries[i];
        const mapping_entry& s = server_mapping.entries[i];
        const auto listed = sizes_by_build.find(c.name);
        if (listed == sizes_by_build.end()) {
            EXPECT_EQ(c.size, s.size) << c.name;
        } else {
            EXPECT_EQ(c.size, listed->second.client) << c.name;
            EXPECT_EQ(s.size, listed->second.server) << c.name;
        }
    }
}

TEST(MappingData, SignaturesDifferOnlyInTheThreeRows) {
    for (std::size_t i = 0; i < 194; ++i) {
        const mapping_entry& c = client_mapping.entries[i];
        const mapping_entry& s = server_mapping.entries[i];
        EXPECT_EQ(c.signature != s.signature, own_server_signature.count(c.name) == 1) << c.name;
    }
}

TEST(MappingData, SignatureTexts) {
    for (const game_mapping* m : both_mappings) {
        std::size_t with_wildcards = 0;
        for (const mapping_entry& e : m->entries) {
            ASSERT_EQ(e.signature.size(), 47u) << e.name;
            const std::vector<std::string_view> tokens = tokens_of(e.signature);
            ASSERT_EQ(tokens.size(), 16u) << e.name;
            std::size_t wildcards = 0;
            for (std::string_view t : tokens) {
                ASSERT_EQ(t.size(), 2u) << e.name;
                if (t == "??") {
                    ++wildcards;
                    continue;
                }
                for (char ch : t)
                    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << e.name;
            }
            EXPECT_NE(tokens[0], "??") << e.name;
            EXPECT_LE(wildcards, 4u) << e.name;
            with_wildcards += wildcards > 0;
        }
        EXPECT_EQ(with_wildcards, 9u);
    }
}

TEST(MappingData, DifferentFunctionsHaveDifferentSignatures) {
    // Within each build: equal signature text exactly when the rva is equal.
    for (const game_mapping* m : both_mappings)
        for (const mapping_entry& a : m->entries)
            for (const mapping_entry& b : m->entries)
                EXPECT_EQ(a.signature == b.signature, a.rva == b.rva) << a.name << " / " << b.name;
    // The server's own texts appear nowhere in the client.
    for (const mapping_entry& s : server_mapping.entries) {
        if (!own_server_signature.count(s.name)) continue;
        for (const mapping_entry& c : client_mapping.entries)
            EXPECT_NE(s.signature, c.signature) << s.name << " / " << c.name;
    }
}

TEST(MappingData, SizeWithinDistanceToNextHigherRva) {
    for (const game_mapping* m : both_mappings) {
        std::set<std::uint32_t> starts;
        for (const mapping_entry& e : m->entries) starts.insert(e.rva);
        for (const mapping_entry& e : m->entries) {
            const auto next = starts.upper_bound(e.rva);
            if (next != starts.end()) {
                EXPECT_LE(e.size, *next - e.rva) << e.name;
            }
        }
    }
}

TEST(MappingData, TranslationRowsAndShape) {
    ASSERT_EQ(rva_translation.size(), 23770u);
    struct quoted {
        std::size_t index;
        std::uint32_t from, to, length;
    };
    for (const quoted& q : {quoted{0, 0x0, 0x0, 0x3D}, quoted{1, 0x1020, 0x8B640, 0x50},
                            quoted{2, 0x1CA0, 0x1000, 0x821C2},
                            quoted{23769, 0xD1F770, 0xADF3C0, 0x81}}) {
        const translation_range& row = rva_translation[q.index];
        EXPECT_EQ(row.from, q.from) << "row " << q.index;
        EXPECT_EQ(row.to, q.to) << "row " << q.index;
        EXPECT_EQ(row.length, q.length) << "row " << q.index;
    }
    std::size_t gaps = 0;
    std::uint32_t shortest = UINT32_MAX, longest = 0;
    for (std::size_t i = 0; i < rva_translation.size(); ++i) {
        const translation_range& row = rva_translation[i];
        const std::uint64_t end = std::uint64_t{row.from} + row.length;
        shortest = std::min(shortest, row.length);
        longest = std::max(longest, row.length);
        // no row can produce 0 except the first (0 is resolve's own case there), and no
        // translated value wraps
        EXPECT_LE(std::uint64_t{row.to} + row.length, 0x100000000ull) << "row " << i;
        if (i > 0) {
            EXPECT_NE(row.to, 0u) << "row " << i;
        }
        if (i + 1 < rva_translation.size()) {
            const translation_range& next = rva_translation[i + 1];
            EXPECT_LT(row.from, next.from) << "row " << i;
            EXPECT_LE(end, next.from) << "row " << i;
            gaps += end < next.from;
        }
    }
    EXPECT_EQ(gaps, 22244u);
    EXPECT_EQ(shortest, 1u);
    EXPECT_EQ(longest, 532930u);
    const translation_range& last = rva_translation.back();
    EXPECT_EQ(last.from + last.length, 0xD1F7F1u);
}

TEST(MappingData, ServerRvaIsTheTranslatedClientRva) {
    for (std::size_t i = 0; i < 194; ++i) {
        const mapping_entry& c = client_mapping.entries[i];
        const translation_range* row = row_holding(c.rva);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->to + (c.rva - row->from), server_mapping.entries[i].rva) << c.name;
        EXPECT_EQ(translate_client_rva(c.rva), server_mapping.entries[i].rva) << c.name;
    }
}

TEST(MappingData, TranslatedValuesOfTheRecordedEdgeCases) {
    struct edge {
        std::uint32_t client;
        std::uint32_t server; // 0: no server counterpart
    };
    for (const edge& e : {edge{0x20, 0x20}, edge{0x3D, 0}, edge{0x101F, 0}, edge{0x1020, 0x8B640},
                          edge{0x8DC720, 0x6F4540}, edge{0xCEFE40, 0xAB24B0}, edge{0xB792A0, 0},
                          edge{0xD1F7F0, 0xADF440}, edge{0xD1F7F1, 0}, edge{0xFFFFFFFF, 0},
                          edge{0x0, 0}}) {
        EXPECT_EQ(translate_client_rva(e.client), e.server) << std::hex << e.client;
    }
    // the first row is the one that holds rva 0 and translates it to 0
    ASSERT_NE(row_holding(0), nullptr);
    EXPECT_EQ(row_holding(0)->to, 0u);
}

// What the stand-in game (and the runtime's features on the server build) rely on.
TEST(MappingData, StandinLocationsStayContiguousOnTheServer) {
    struct range {
        std::uint32_t first, end;
    };
    for (const range& r : {range{0x8DC720, 0x8DC800}, range{0xCEFDD0, 0xCF6C00}}) {
        const translation_range* row = row_holding(r.first);
        ASSERT_NE(row, nullptr) << std::hex << r.first;
        EXPECT_LE(r.end, std::uint64_t{row->from} + row->length) << std::hex << r.first;
    }
    // the game data block then sits at a fixed server range
    EXPECT_EQ(translate_client_rva(0xCEFDD0), 0xAB2440u);
    EXPECT_EQ(translate_client_rva(0xCF6BFF), 0xAB926Fu);
    EXPECT_EQ(row_holding(0xB792A0), nullptr);
    // each mapped function's code lies inside one row
    for (const mapping_entry& c : client_mapping.entries) {
        const translation_range* row = row_holding(c.rva);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_LE(std::uint64_t{c.rva} + c.size, std::uint64_t{row->from} + row->length) << c.name;
    }
}

TEST(MappingData, NoTwoRowsReachTheSameServerByte) {
    std::vector<translation_range> by_to(rva_translation.begin(), rva_translation.end());
    std::sort(by_to.begin(), by_to.end(),
              [](const translation_range& a, const translation_range& b) { return a.to < b.to; });
    for (std::size_t i = 0; i + 1 < by_to.size(); ++i)
        EXPECT_LE(std::uint64_t{by_to[i].to} + by_to[i].length, by_to[i + 1].to)
            << std::hex << by_to[i].from << " / " << by_to[i + 1].from;
}

} // namespace
} // namespace tw::game
