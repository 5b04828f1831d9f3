# The mapping updater (tools/update_mapping.py) on the stand-in executables, and a module built
# from the mapping it makes for the updated stand-in release (tools/gen_standin_update.py).
if(NOT WIN32)
  # Python only: the builds are generated in each test's folder. The table of builds and the
  # damaged inputs run side by side; the parts (decoder, search, carry) on their own.
  foreach(_part builds damaged)
    add_test(NAME game_mapping_update_${_part}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_mapping_update.py
              ${TW_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/mapping_update_${_part} ${_part})
    set_tests_properties(game_mapping_update_${_part} PROPERTIES TIMEOUT 300)
  endforeach()
  add_test(NAME game_mapping_tool_parts
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_mapping_tool_parts.py
            ${TW_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/mapping_tool_parts)
  set_tests_properties(game_mapping_tool_parts PROPERTIES TIMEOUT 120)
  return()
endif()

# The module for the updated release is built in a second build tree (only the runtime and
# the mods), configured with the updater's output as its mapping; a third tree builds it from
# the current mapping with a quarter of its functions left out (another number of functions).
if(NOT TARGET mrox_gly OR NOT TARGET standin_exes)
  return()
endif()

set(_updated ${TW_BINARY_DIR}/updated_release)
set(_tools ${TW_SOURCE_DIR}/tools)
set(_data_names release.txt digests.txt client_mapping.tsv server_mapping.tsv rva_translation.tsv)
set(_current_data)
set(_updated_data)
set(_module_data)
foreach(_name ${_data_names})
  list(APPEND _current_data ${TW_MAPPING_DATA_DIR}/${_name})
  list(APPEND _updated_data ${_updated}/data/${_name})
  list(APPEND _module_data ${_updated}/module_data/${_name})
endforeach()
set(_reader ${_tools}/mapping_data.py ${_tools}/gen_mapping_tables.py)
set(_updater ${_tools}/update_mapping.py ${_tools}/pe_image.py ${_tools}/signature_search.py
    ${_tools}/translation_carry.py ${_tools}/mapping_repair.py ${_tools}/x64_fields.py
    ${_tools}/update_report.py ${_tools}/mapping_draft.py)

add_custom_command(
  OUTPUT ${_updated}/bin/tidewright64.exe ${_updated}/bin/server64.exe ${_updated_data}
  COMMAND ${Python3_EXECUTABLE} ${_tools}/gen_standin_update.py --data ${TW_MAPPING_DATA_DIR} --out ${_updated}
  DEPENDS ${_tools}/gen_standin_update.py ${_tools}/gen_standin_exe.py ${_tools}/translation_carry.py
          ${_tools}/x64_fields.py ${_reader} ${_current_data}
  COMMENT "The updated stand-in release"
  VERBATIM)
add_custom_command(
  OUTPUT ${_module_data}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mapping_update_support.py make-module-data
          ${TW_SOURCE_DIR} ${TW_MAPPING_DATA_DIR} ${TW_BINARY_DIR}/bin ${_updated} ${_updated}/module_data
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mapping_update_support.py ${_updater}
          ${_reader} ${_updated}/bin/tidewright64.exe ${_updated}/bin/server64.exe ${_updated_data}
          ${_current_data} standin_exes ${TW_BINARY_DIR}/bin/tidewright64.exe ${TW_BINARY_DIR}/bin/server64.exe
  COMMENT "Mapping of the updated stand-in release by tools/update_mapping.py from the current executables"
  VERBATIM)
set(_trimmed ${TW_BINARY_DIR}/trimmed_mapping)
set(_trimmed_data)
foreach(_name ${_data_names})
  list(APPEND _trimmed_data ${_trimmed}/module_data/${_name})
endforeach()
add_custom_command(
  OUTPUT ${_trimmed_data}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mapping_update_support.py make-trimmed-data
          ${TW_MAPPING_DATA_DIR} ${_trimmed}/module_data
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/mapping_update_support.py ${_current_data}
  COMMENT "The current mapping with a quarter of its functions left out"
  VERBATIM)
# Always run: each tree's own build decides what is out of date.
foreach(_tree updated_release trimmed_mapping)
  add_custom_target(${_tree}_module ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${TW_SOURCE_DIR} -DBUILD_DIR=${TW_BINARY_DIR}/${_tree}/module_build
            -DDATA_DIR=${TW_BINARY_DIR}/${_tree}/module_data -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
            -DGENERATOR=${CMAKE_GENERATOR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
            -P ${CMAKE_CURRENT_LIST_DIR}/build_module_with_data.cmake
    DEPENDS ${TW_BINARY_DIR}/${_tree}/module_data/rva_translation.tsv
    BYPRODUCTS ${TW_BINARY_DIR}/${_tree}/module_build/bin/mrox_gly.dll
    COMMENT "mrox_gly with the mapping of ${_tree}"
    VERBATIM)
endforeach()
# One tree at a time: each builds with -j 4 already.
add_dependencies(trimmed_mapping_module updated_release_module)

tw_add_gtest(game_mapping_update_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapping_update_test.cpp
  LIBS tw_test_support
  DEPENDS updated_release_module trimmed_mapping_module mrox_gly standin_exes tidewright_game
  TIMEOUT 300)
