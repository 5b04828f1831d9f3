# Read by CTest (a test include file of each test executable): every GoogleTest case of the
# executable becomes a CTest test of its own, named <executable>/<Suite.Case>, so that
# `ctest -j` runs the cases side by side. Without a list of cases (it could not be made) the
# executable runs whole as one test, as before.
#
# Set by the caller: tw_case_target, tw_case_list, tw_case_command (the emulator, if any, and
# the executable), tw_case_environment, tw_case_properties (other set_tests_properties
# arguments, as one list), tw_case_serial_suites (true: the cases of one suite share a lock).
function(tw_register_test_cases)
  set(names)
  if(EXISTS "${tw_case_list}")
    file(STRINGS "${tw_case_list}" cases)
    foreach(case IN LISTS cases)
      set(name "${tw_case_target}/${case}")
      add_test("${name}" ${tw_case_command} "--gtest_filter=${case}" --gtest_color=no)
      list(APPEND names "${name}")
      if(tw_case_serial_suites)
        string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
        set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${tw_case_target}/${suite}")
      endif()
    endforeach()
  endif()
  if(NOT names)
    add_test("${tw_case_target}" ${tw_case_command} --gtest_color=no)
    set(names "${tw_case_target}")
  endif()
  foreach(name IN LISTS names)
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${tw_case_environment}" ${tw_case_properties})
  endforeach()
endfunction()
tw_register_test_cases()
