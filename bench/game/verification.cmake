# A whole verify_game of the stand-in client next to hashing its executable alone:
#   build/bin/tidewright64.exe --run-ms 0 bench_verify_probe.dll   (under cmake/wine-run.sh)
if(WIN32 AND TARGET tidewright_game)
  add_library(bench_verify_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/bench_verify_probe.cpp)
  set_target_properties(bench_verify_probe PROPERTIES PREFIX "")
  target_link_libraries(bench_verify_probe PRIVATE tw_game)
endif()

# The module's refusal path on a 64 MiB executable against openssl, through run_bench_refusal.sh.
if(WIN32 AND TARGET tidewright_game AND TARGET mrox_gly)
  add_library(bench_refusal_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/bench_refusal_probe.cpp)
  set_target_properties(bench_refusal_probe PROPERTIES PREFIX "")
  target_link_libraries(bench_refusal_probe PRIVATE tw_game_digest)
  add_custom_target(run_bench_refusal
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_bench_refusal.sh ${TW_BINARY_DIR}
    DEPENDS bench_refusal_probe mrox_gly tidewright_game USES_TERMINAL)
endif()

# Many modules starting in one stand-in game, through run_bench_many_mods.sh (the stand-in's
# executable, then a copy grown to 64 MiB).
if(WIN32 AND TARGET tidewright_game AND TARGET digest_share_mod)
  add_library(bench_many_mods_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/bench_many_mods_probe.cpp)
  set_target_properties(bench_many_mods_probe PROPERTIES PREFIX "")
  target_link_libraries(bench_many_mods_probe PRIVATE tw_game_digest)
  target_include_directories(bench_many_mods_probe PRIVATE ${TW_SOURCE_DIR} ${TW_SOURCE_DIR}/include)
  add_dependencies(bench_many_mods_probe digest_share_mod)
endif()
