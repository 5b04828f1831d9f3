# The embedded game mapping (portable) and the game context (Windows).
#
# tools/gen_mapping_tables.py turns the text tables in data/ into constant C++ tables in the
# build tree; nothing in the module reads data/ at run time.
set(TW_MAPPING_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_tw_mapping_out ${TW_MAPPING_GENERATED_DIR}/runtime/game)
set(TW_MAPPING_DATA_FILES
  ${CMAKE_SOURCE_DIR}/data/release.txt
  ${CMAKE_SOURCE_DIR}/data/digests.txt
  ${CMAKE_SOURCE_DIR}/data/client_mapping.tsv
  ${CMAKE_SOURCE_DIR}/data/server_mapping.tsv
  ${CMAKE_SOURCE_DIR}/data/rva_translation.tsv)
add_custom_command(
  OUTPUT ${_tw_mapping_out}/mapping_tables.hpp ${_tw_mapping_out}/rva_translation_table.cpp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_mapping_tables.py
          --data ${CMAKE_SOURCE_DIR}/data --out ${_tw_mapping_out}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_mapping_tables.py ${TW_MAPPING_DATA_FILES}
  COMMENT "Game mapping tables from data/")

add_library(tw_game_data STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rva_translation.cpp
  ${_tw_mapping_out}/rva_translation_table.cpp
  ${_tw_mapping_out}/mapping_tables.hpp)
target_include_directories(tw_game_data PUBLIC ${CMAKE_SOURCE_DIR} ${TW_MAPPING_GENERATED_DIR})

if(WIN32)
  add_library(tw_game STATIC ${CMAKE_CURRENT_LIST_DIR}/game_context.cpp)
  target_include_directories(tw_game PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(tw_game PUBLIC tw_game_data tw_core)
endif()
