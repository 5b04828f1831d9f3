# tw_add_mod(<name> SOURCES <files...> [LIBS <libs...>])
# A mod: the DLL <name>.dll with the mod's sources, its own copy of the whole runtime and the
# runtime's exports (twmod_name comes from the mod's TW_MOD_MODULE line).
#
# Included by this tree's build and by the installed package's TidewrightModRuntimeConfig.cmake;
# both define the targets TidewrightModRuntime::tw_lifecycle (the entry point and the exports,
# an object library so that every export reaches the DLL), TidewrightModRuntime::tw_cxx_runtime
# (what the module supplies instead of the C++ run-time) and TidewrightModRuntime::tw_runtime
# (everything else).
function(tw_add_mod target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tw_add_mod(${target}): no SOURCES given")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tw_add_mod(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_link_libraries(${target} PRIVATE
    TidewrightModRuntime::tw_lifecycle TidewrightModRuntime::tw_cxx_runtime TidewrightModRuntime::tw_runtime
    ${ARG_LIBS})
  # Wine maps a PE's debug sections with the image: without them the module loads in less
  # than half the time.
  target_link_options(${target} PRIVATE -Wl,--strip-debug)
endfunction()

# The earlier name, kept for the build lines that use it.
function(tw_add_mod_module target)
  tw_add_mod(${target} ${ARGN})
endfunction()
