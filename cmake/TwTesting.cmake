# Test helpers shared by every test folder.
#
# Windows tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR. They all require the
# fixture "tw_env": a persistent wineserver and an Xvfb display for this build tree, started
# once before the first test and stopped after the last one (cmake/test-env.sh).

set(TW_TEST_ENV_DIR ${TW_BINARY_DIR}/test-env)
set(TW_TEST_CASES_DIR ${TW_BINARY_DIR}/test-cases)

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

# tw_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>] [LABELS <l...>]
#              [DEPENDS <targets...>] [SERIAL_CASES | SERIAL_SUITES])
# Builds one GoogleTest executable. Each of its cases becomes a CTest test of its own,
# <target>/<Suite.Case>, with the given timeout; the cases are listed after the build
# (tw_list_test_cases). SERIAL_CASES: the cases share something of the test process's own (its
# temporary folder, a DLL loaded into it), so CTest runs them one after another.
# SERIAL_SUITES: the same within each test suite (Suite of Suite.Case); suites run side by side.
function(tw_add_gtest target)
  cmake_parse_arguments(ARG "SERIAL_CASES;SERIAL_SUITES" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE gtest_main gmock ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${TW_SOURCE_DIR} ${TW_SOURCE_DIR}/include)
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT} WORKING_DIRECTORY ${TW_BINARY_DIR}/bin)
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(WIN32)
    list(APPEND properties FIXTURES_REQUIRED tw_env)
  endif()
  if(ARG_SERIAL_CASES)
    list(APPEND properties RESOURCE_LOCK ${target})
  endif()
  set(environment "TW_TEST_ENV=${TW_TEST_ENV_DIR};TW_SOURCE_DIR=${TW_SOURCE_DIR};TW_BINARY_DIR=${TW_BINARY_DIR}")
  set(command)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(command "[==[${CMAKE_CROSSCOMPILING_EMULATOR}]==] ")
  endif()
  set(include_file ${TW_BINARY_DIR}/test-cases/${target}.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(tw_case_target [==[${target}]==])
set(tw_case_list [==[${TW_TEST_CASES_DIR}/${target}.cases]==])
set(tw_case_command ${command}[==[$<TARGET_FILE:${target}>]==])
set(tw_case_environment [==[${environment}]==])
set(tw_case_properties [==[${properties}]==])
set(tw_case_serial_suites ${ARG_SERIAL_SUITES})
include([==[${TW_SOURCE_DIR}/cmake/TwTestCases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  set_property(GLOBAL APPEND PROPERTY TW_GTEST_TARGETS ${target})
endfunction()

# After every tw_add_gtest: one step, run after the test executables are built, lists the cases
# of all of them (under Wine for the Windows build, in the tree's own prefix).
function(tw_list_test_cases)
  get_property(targets GLOBAL PROPERTY TW_GTEST_TARGETS)
  set(files)
  foreach(target IN LISTS targets)
    list(APPEND files $<TARGET_FILE:${target}>)
  endforeach()
  set(stamp ${TW_TEST_CASES_DIR}/listed.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND bash ${TW_SOURCE_DIR}/cmake/list-test-cases.sh ${TW_TEST_ENV_DIR}
            "${CMAKE_CROSSCOMPILING_EMULATOR}" ${TW_TEST_CASES_DIR} ${files}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${targets} ${TW_SOURCE_DIR}/cmake/list-test-cases.sh
    COMMENT "Listing the test cases"
    VERBATIM)
  add_custom_target(tw_test_cases ALL DEPENDS ${stamp})
endfunction()
