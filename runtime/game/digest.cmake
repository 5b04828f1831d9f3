# SHA-256, the file digest and the shared digest record (portable), the process's shared
# digest (Windows), byte signatures (portable), memory check (Windows).
add_library(tw_game_digest STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256_sha_ni.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_digest_record.cpp)
if(WIN32)
  target_sources(tw_game_digest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/shared_digest.cpp)
endif()
target_link_libraries(tw_game_digest PUBLIC tw_core)

add_library(tw_game_pattern STATIC ${CMAKE_CURRENT_LIST_DIR}/byte_pattern.cpp)
target_link_libraries(tw_game_pattern PUBLIC tw_core)

if(WIN32)
  add_library(tw_game_memory STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_check.cpp)
  target_link_libraries(tw_game_memory PUBLIC tw_core)
endif()
