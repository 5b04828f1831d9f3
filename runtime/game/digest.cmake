# SHA-256 and the file digest (portable), byte signatures (portable), memory check (Windows).
add_library(tw_game_digest STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256_sha_ni.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_digest.cpp)
target_include_directories(tw_game_digest PUBLIC ${CMAKE_SOURCE_DIR})

add_library(tw_game_pattern STATIC ${CMAKE_CURRENT_LIST_DIR}/byte_pattern.cpp)
target_include_directories(tw_game_pattern PUBLIC ${CMAKE_SOURCE_DIR})

if(WIN32)
  add_library(tw_game_memory STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_check.cpp)
  target_include_directories(tw_game_memory PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
endif()
