# The runtime's source tree as it was at one commit of this repository, into OUT, with the
# game digests of today's stand-in executables (whose code the older runtime knows: only the
# digests changed since).
#   cmake -DGIT=<git> -DSOURCE=<this tree> -DCOMMIT=<commit> -DOUT=<folder> -P fetch.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${GIT} -C ${SOURCE} archive --format=tar -o ${OUT}.tar ${COMMIT}
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "git archive ${COMMIT}: ${error}")
endif()
file(ARCHIVE_EXTRACT INPUT ${OUT}.tar DESTINATION ${OUT})
file(REMOVE ${OUT}.tar)
file(COPY_FILE ${SOURCE}/data/digests.txt ${OUT}/data/digests.txt)
