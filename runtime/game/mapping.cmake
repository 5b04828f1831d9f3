# The embedded game mapping (portable) and the game context (Windows).
#
# tools/gen_mapping_tables.py turns the text tables in data/ into constant C++ tables in the
# build tree; nothing in the module reads data/ at run time. Another folder (a new game build's
# mapping from tools/update_mapping.py) is built in with -DTW_MAPPING_DATA_DIR=<folder>.
get_filename_component(_tw_default_data_dir ${CMAKE_CURRENT_LIST_DIR}/../../data ABSOLUTE)
set(TW_MAPPING_DATA_DIR ${_tw_default_data_dir} CACHE PATH
    "Folder of the game mapping built into every mod module")
set(TW_MAPPING_GENERATED_DIR ${TW_BINARY_DIR}/generated)
get_filename_component(_tw_data_dir ${TW_MAPPING_DATA_DIR} ABSOLUTE)
get_filename_component(_tw_mapping_tool ${CMAKE_CURRENT_LIST_DIR}/../../tools/gen_mapping_tables.py ABSOLUTE)
set(_tw_mapping_out ${TW_MAPPING_GENERATED_DIR}/runtime/game)
set(TW_MAPPING_DATA_FILES
  ${_tw_data_dir}/release.txt
  ${_tw_data_dir}/digests.txt
  ${_tw_data_dir}/client_mapping.tsv
  ${_tw_data_dir}/server_mapping.tsv
  ${_tw_data_dir}/rva_translation.tsv)
# The mapping's named functions also go into a public header (tw/game_functions.hpp).
set(_tw_public_out ${TW_MAPPING_GENERATED_DIR}/include)
add_custom_command(
  OUTPUT ${_tw_mapping_out}/mapping_tables.hpp ${_tw_mapping_out}/rva_translation_table.cpp
         ${_tw_public_out}/tw/game_functions.hpp
  COMMAND ${Python3_EXECUTABLE} ${_tw_mapping_tool}
          --data ${_tw_data_dir} --out ${_tw_mapping_out} --public-out ${_tw_public_out}
  DEPENDS ${_tw_mapping_tool} ${TW_MAPPING_DATA_FILES}
  COMMENT "Game mapping tables from ${_tw_data_dir}")

add_library(tw_game_data STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rva_translation.cpp
  ${_tw_mapping_out}/rva_translation_table.cpp
  ${_tw_mapping_out}/mapping_tables.hpp
  ${_tw_public_out}/tw/game_functions.hpp)
target_include_directories(tw_game_data PUBLIC $<BUILD_INTERFACE:${TW_MAPPING_GENERATED_DIR}>)
target_link_libraries(tw_game_data PUBLIC tw_core)

if(WIN32)
  add_library(tw_game STATIC ${CMAKE_CURRENT_LIST_DIR}/game_context.cpp)
  target_link_libraries(tw_game PUBLIC tw_game_data tw_core)
endif()
