# tw_add_mod_module(<target> SOURCES <files...> [LIBS <libs...>])
# A mod module: a DLL with the mod's sources and its own copy of the whole runtime.
function(tw_add_mod_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE tw_lifecycle ${TW_RUNTIME_LIBRARIES} ${ARG_LIBS})
  # Wine maps a PE's debug sections with the image: without them the module loads in less
  # than half the time.
  target_link_options(${target} PRIVATE -Wl,--strip-debug)
endfunction()
