# Tests of the embedded game mapping, the translation search and the game context.
tw_add_gtest(game_mapping_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapping_data_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rva_translation_test.cpp
  LIBS tw_game_data)

if(WIN32)
  tw_add_gtest(game_context_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_context_test.cpp
    LIBS tw_game)
else()
  # game_context.cpp needs no Windows call: built in here for the sanitizers.
  tw_add_gtest(game_context_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_context_test.cpp ${TW_SOURCE_DIR}/runtime/game/game_context.cpp
    LIBS tw_game_data tw_core)

  # The committed data is what tools/gen_mapping_data.py writes, byte for byte.
  add_test(NAME game_mapping_data_reproducible
    COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE} -DSOURCE_DIR=${TW_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/mapping_data_regenerated
            -P ${CMAKE_CURRENT_LIST_DIR}/check_mapping_reproducible.cmake)
  set_tests_properties(game_mapping_data_reproducible PROPERTIES TIMEOUT 120)

  # tools/gen_mapping_tables.py stops the build on damaged data with the file and line.
  add_test(NAME game_mapping_tables_input
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_mapping_tables_input.py
            ${TW_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/mapping_tables_input)
  set_tests_properties(game_mapping_tables_input PROPERTIES TIMEOUT 120)
endif()
