# tw_add_mod(<name> SOURCES <files...> [LIBS <libs...>] [NO_WARNINGS])
# A mod: the DLL <name>.dll with the mod's sources, its own copy of the whole runtime and the
# runtime's exports (twmod_name comes from the mod's TW_MOD_MODULE line).
#
# The mod's own sources are compiled with the compiler's checks on (-Wall -Wextra -Wformat=2),
# and a tw::mod::log format that does not fit its arguments is an error: the game would read
# an integer as a text pointer and crash. NO_WARNINGS turns all of that off; a single warning
# goes with target_compile_options(<name> PRIVATE -Wno-...).
#
# The DLL a player installs carries no debug information: it is kept in <name>.dll.debug
# beside it, which the DLL names (a GNU debug link), so that addr2line on the DLL turns a
# crash report's <name>.dll+0x... into the file and line. The DLL's preferred load address is
# 0x180000000, so that a report's offset plus that address is the address addr2line takes.
#
# Included by this tree's build and by the installed package's TidewrightModRuntimeConfig.cmake;
# both define the targets TidewrightModRuntime::tw_lifecycle (the entry point and the exports,
# an object library so that every export reaches the DLL), TidewrightModRuntime::tw_cxx_runtime
# (what the module supplies instead of the C++ run-time) and TidewrightModRuntime::tw_runtime
# (everything else).
function(tw_add_mod target)
  cmake_parse_arguments(ARG "NO_WARNINGS" "" "SOURCES;LIBS" ${ARGN})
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
  if(NOT ARG_NO_WARNINGS)
    # -Werror=format first: after -Wformat=2 it would set the format checks back to level 1.
    # The checks -Wformat=2 adds (a format that is not a literal, ...) stay warnings.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=format -Wformat=2
      -Wno-error=format-nonliteral -Wno-error=format-security -Wno-error=format-y2k)
  endif()
  # Line information for the debug file, whatever the build type; the DLL loses it below.
  target_compile_options(${target} PRIVATE -g)
  target_link_options(${target} PRIVATE -Wl,--image-base,0x180000000)
  if(CMAKE_OBJCOPY)
    # Wine maps a PE's debug sections with the image: without them the module loads in less
    # than half the time.
    # The stripped DLL replaces the linker's in one rename, so that a launcher watching the
    # file (--reload-on-change) never reads a half-written one.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.stripped
      COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${target}>.stripped $<TARGET_FILE:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  else()
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# The earlier name, kept for the build lines that use it.
function(tw_add_mod_module target)
  tw_add_mod(${target} ${ARGN})
endfunction()
