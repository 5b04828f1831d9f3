# Builds mrox_gly in its own build tree with another mapping folder built in.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DDATA_DIR=... -DTOOLCHAIN=... -DGENERATOR=...
#         -DBUILD_TYPE=... -P build_module_with_data.cmake
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
            -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
            -DTW_MAPPING_DATA_DIR=${DATA_DIR} -DTW_BUILD_MODS=ON -DTW_BUILD_STANDIN=OFF
            -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCHMARKS=OFF
    OUTPUT_QUIET
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE ${BUILD_DIR}/CMakeCache.txt)
    message(FATAL_ERROR "configuring ${BUILD_DIR} failed: ${result}")
  endif()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target mrox_gly -j 4
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building mrox_gly in ${BUILD_DIR} failed: ${result}")
endif()
