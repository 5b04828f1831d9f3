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
