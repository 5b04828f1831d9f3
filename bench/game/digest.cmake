# SHA-256 throughput: bench_sha256 (Windows) next to openssl, through run_bench_sha256.sh.
if(WIN32)
  add_executable(bench_sha256 ${CMAKE_CURRENT_LIST_DIR}/bench_sha256.cpp)
  target_link_libraries(bench_sha256 PRIVATE tw_game_digest)
  target_link_options(bench_sha256 PRIVATE -municode)
  add_custom_target(run_bench_sha256
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_bench_sha256.sh ${TW_BINARY_DIR}
    DEPENDS bench_sha256 USES_TERMINAL)
endif()
