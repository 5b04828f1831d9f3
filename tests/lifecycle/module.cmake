# Test mods built from the runtime, and the tests that load them.
if(TARGET mrox_gly)
  set(_tw_test_mods plain_mod any_game_mod throwing_start_mod throwing_int_mod sleeping_loop_mod
      busy_loop_mod throwing_stop_mod service_mod slow_callback_mod frame_hook_mod out_of_memory_mod
      null_name_mod early_calls_mod thread_state_mod)
  set(_tw_test_mod_targets)
  foreach(mod ${_tw_test_mods})
    tw_add_mod_module(test_${mod} SOURCES mods/${mod}.cpp mods/test_mod_entry.cpp)
    target_compile_definitions(test_${mod} PRIVATE TEST_MOD_NAME="test_${mod}")
    list(APPEND _tw_test_mod_targets test_${mod})
  endforeach()
  # The slow callback together with a start function that does not end.
  tw_add_mod_module(test_busy_slow_callback_mod SOURCES mods/slow_callback_mod.cpp mods/test_mod_entry.cpp)
  target_compile_definitions(test_busy_slow_callback_mod PRIVATE TEST_MOD_NAME="test_busy_slow_callback_mod"
                             TEST_MOD_BUSY_START)
  list(APPEND _tw_test_mod_targets test_busy_slow_callback_mod)
  # Its entry point hands the runtime a null module name.
  target_compile_definitions(test_null_name_mod PRIVATE TEST_MOD_PASSES_NULL_NAME)
  tw_add_gtest(module_in_process_tests
    SOURCES module_in_process_test.cpp module_test_support.cpp
    LIBS tw_game_digest tw_test_support
    DEPENDS ${_tw_test_mod_targets} mrox_gly
    TIMEOUT 300)
endif()

if(TARGET mrox_gly)
  tw_add_gtest(module_in_game_tests
    SOURCES module_in_game_test.cpp module_hooks_in_game_test.cpp module_early_calls_test.cpp module_test_support.cpp
    LIBS tw_test_support
    DEPENDS ${_tw_test_mod_targets} mrox_gly standin_exes tidewright_game standin_probe
    TIMEOUT 300)
endif()

# Load, shutdown and unload again and again in one game process, through a probe DLL.
if(TARGET mrox_gly AND TARGET tidewright_game AND TARGET test_features_mod)
  add_library(reload_probe SHARED reload_probe.cpp)
  set_target_properties(reload_probe PROPERTIES PREFIX "")
  target_include_directories(reload_probe PRIVATE ${TW_SOURCE_DIR} ${TW_SOURCE_DIR}/include)
  tw_add_gtest(module_reload_tests
    SOURCES module_reload_test.cpp module_test_support.cpp
    LIBS tw_test_support
    DEPENDS reload_probe mrox_gly test_frame_hook_mod test_features_mod standin_exes tidewright_game
    TIMEOUT 300)
endif()
