# Test helpers shared by every test folder.
#
# Windows tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR. They all require the
# fixture "tw_env": a persistent wineserver and an Xvfb display for this build tree, started
# once before the first test and stopped after the last one (cmake/test-env.sh).

set(TW_TEST_ENV_DIR ${TW_BINARY_DIR}/test-env)

# Debian's googletest package: its sources, built here with this build's compiler.
set(TW_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources the tests are built with")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${TW_GOOGLETEST_DIR} ${TW_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

if(WIN32)
  add_test(NAME test_env.start COMMAND ${CMAKE_CURRENT_LIST_DIR}/test-env.sh start ${TW_TEST_ENV_DIR})
  set_tests_properties(test_env.start PROPERTIES FIXTURES_SETUP tw_env TIMEOUT 120)
  add_test(NAME test_env.stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/test-env.sh stop ${TW_TEST_ENV_DIR})
  set_tests_properties(test_env.stop PROPERTIES FIXTURES_CLEANUP tw_env TIMEOUT 60)
endif()

# tw_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>] [LABELS <l...>])
# Builds one GoogleTest executable and registers it as one CTest test of the same name.
function(tw_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE gtest_main gmock ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${TW_SOURCE_DIR} ${TW_SOURCE_DIR}/include)
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${target} COMMAND ${target} --gtest_color=no
           WORKING_DIRECTORY ${TW_BINARY_DIR}/bin)
  set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "TW_TEST_ENV=${TW_TEST_ENV_DIR};TW_SOURCE_DIR=${TW_SOURCE_DIR};TW_BINARY_DIR=${TW_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(WIN32)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED tw_env)
  endif()
endfunction()
