# The game verification inside stand-in game processes, and its steps in this test process.
if(WIN32 AND TARGET tidewright_game)
  add_library(verify_probe SHARED verify_probe.cpp)
  set_target_properties(verify_probe PROPERTIES PREFIX "")
  target_link_libraries(verify_probe PRIVATE tw_game)
  tw_add_gtest(game_verification_tests
    SOURCES verification_test.cpp verification_steps_test.cpp
    LIBS tw_game tw_game_digest tw_test_support
    DEPENDS verify_probe standin_exes tidewright_game
    TIMEOUT 300)
endif()

# The digest shared by several mod modules of one process: copies of an idle test mod loaded
# by a probe that changes the file or the shared record between them.
if(WIN32 AND TARGET tidewright_game AND TARGET tw_lifecycle)
  tw_add_mod_module(digest_share_mod SOURCES ${CMAKE_CURRENT_LIST_DIR}/mods/digest_share_mod.cpp)
  add_library(digest_share_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/digest_share_probe.cpp)
  set_target_properties(digest_share_probe PROPERTIES PREFIX "")
  target_link_libraries(digest_share_probe PRIVATE tw_game_digest)
  target_include_directories(digest_share_probe PRIVATE ${TW_SOURCE_DIR} ${TW_SOURCE_DIR}/include)
  tw_add_gtest(game_shared_digest_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_digest_test.cpp
    LIBS tw_game_digest tw_test_support
    DEPENDS digest_share_probe digest_share_mod standin_exes tidewright_game
    TIMEOUT 300)
endif()
