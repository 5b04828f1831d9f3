# Tests of SHA-256 and the file digest, byte signatures and the memory check.

# Files of chosen sizes and hashlib's digests of them, made at build time (a test under
# Wine cannot start the host's Python).
set(TW_DIGEST_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/digest_fixtures)
add_custom_command(
  OUTPUT ${TW_DIGEST_FIXTURE_DIR}/expected.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_digest_fixtures.py ${TW_DIGEST_FIXTURE_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_digest_fixtures.py
  COMMENT "Digest test files")
add_custom_target(game_digest_fixtures DEPENDS ${TW_DIGEST_FIXTURE_DIR}/expected.txt)

tw_add_gtest(game_digest_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha256_test.cpp ${CMAKE_CURRENT_LIST_DIR}/file_digest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shared_digest_record_test.cpp
  LIBS tw_game_digest
  DEPENDS game_digest_fixtures)
target_compile_definitions(game_digest_tests PRIVATE TW_DIGEST_FIXTURE_DIR="${TW_DIGEST_FIXTURE_DIR}")

tw_add_gtest(game_pattern_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/byte_pattern_test.cpp ${CMAKE_CURRENT_LIST_DIR}/parse_pattern_fuzz.cpp
  LIBS tw_game_pattern)
target_compile_definitions(game_pattern_tests PRIVATE TW_DIGEST_FIXTURE_DIR="${TW_DIGEST_FIXTURE_DIR}")

if(WIN32)
  tw_add_gtest(game_memory_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_check_test.cpp
    LIBS tw_game_memory)
endif()

# libFuzzer program for parse_pattern (clang only; not a test):
#   ./bin/game_pattern_fuzzer -max_total_time=60
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(game_pattern_fuzzer ${CMAKE_CURRENT_LIST_DIR}/parse_pattern_fuzz.cpp)
  target_compile_options(game_pattern_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(game_pattern_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(game_pattern_fuzzer PRIVATE tw_game_pattern)
endif()
