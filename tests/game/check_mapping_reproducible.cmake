# Regenerates the mapping data into a scratch folder and compares it byte for byte with data/.
# digests.txt is not compared: the generator writes zero digests there only for a new folder
# (the real ones come from the stand-in executables).
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DWORK_DIR=... -P check_mapping_reproducible.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${PYTHON} ${SOURCE_DIR}/tools/gen_mapping_data.py --out ${WORK_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gen_mapping_data.py failed: ${result}")
endif()
set(differing "")
foreach(name release.txt client_mapping.tsv server_mapping.tsv rva_translation.tsv)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/data/${name} ${WORK_DIR}/${name}
    RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    list(APPEND differing ${name})
  endif()
endforeach()
if(differing)
  message(FATAL_ERROR "regenerated data differs from data/: ${differing}")
endif()
message(STATUS "data/ reproduced byte for byte")
