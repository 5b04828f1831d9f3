# A whole verify_game of the stand-in client next to hashing its executable alone:
#   build/bin/tidewright64.exe --run-ms 0 bench_verify_probe.dll   (under cmake/wine-run.sh)
if(WIN32 AND TARGET tidewright_game)
  add_library(bench_verify_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/bench_verify_probe.cpp)
  set_target_properties(bench_verify_probe PROPERTIES PREFIX "")
  target_link_libraries(bench_verify_probe PRIVATE tw_game)
endif()
