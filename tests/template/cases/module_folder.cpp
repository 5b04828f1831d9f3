// tw::mod::module_folder: the folder of the mod's DLL, also from a static constructor, and a
// file the mod keeps beside it.
#include <filesystem>
#include <fstream>
#include <string>

#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

namespace {
// Asked while the module loads, before the runtime's thread runs.
const std::string folder_at_load = tw::mod::module_folder();
} // namespace

void tw_mod_start() {
    const std::string folder = tw::mod::module_folder();
    tw::mod::log("folder at load: %s", folder_at_load == folder ? "the same" : folder_at_load.c_str());
    tw::mod::log("folder: %s", folder.c_str());
    std::ifstream file(std::filesystem::path(std::u8string(folder.begin(), folder.end())) / "settings.txt");
    std::string line;
    if (std::getline(file, line))
        tw::mod::log("settings.txt: %s", line.c_str());
    else
        tw::mod::log("settings.txt: not there");
}

void tw_mod_stop() {}
