# The check of the running game against its mapping, and the game as mods reach it.
if(WIN32 AND TARGET tw_game AND TARGET tw_game_memory AND TARGET tw_game_digest AND TARGET tw_game_pattern)
  target_sources(tw_game PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/game_verification.cpp
                                 ${CMAKE_CURRENT_SOURCE_DIR}/game_api.cpp)
  target_link_libraries(tw_game PUBLIC tw_game_memory tw_game_digest tw_game_pattern)
endif()
