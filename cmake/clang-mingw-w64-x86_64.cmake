# Cross-compiling for 64-bit Windows with clang and lld, on the MinGW-w64 sysroot and the
# GCC run-time libraries of Debian's g++-mingw-w64-x86-64-posix (libstdc++, winpthreads).
# Used like mingw-w64-x86_64.cmake: -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tw_triple x86_64-w64-windows-gnu)
set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   ${_tw_triple})
set(CMAKE_CXX_COMPILER_TARGET ${_tw_triple})
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)
set(CMAKE_OBJCOPY x86_64-w64-mingw32-objcopy CACHE FILEPATH "")
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

# GCC's posix-thread run-time: clang finds the sysroot in /usr/x86_64-w64-mingw32 and the
# libraries of the newest GCC it sees, which may be the win32-thread one; name the posix one.
execute_process(COMMAND x86_64-w64-mingw32-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE _tw_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_tw_gcc_lib_dir "${_tw_libgcc}" DIRECTORY)
execute_process(COMMAND x86_64-w64-mingw32-g++-posix -dumpversion
                OUTPUT_VARIABLE _tw_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_tw_cxx_include "${_tw_gcc_lib_dir}/include/c++")
if(NOT EXISTS "${_tw_cxx_include}")
  set(_tw_cxx_include "/usr/lib/gcc/x86_64-w64-mingw32/${_tw_gcc_version}/include/c++")
endif()
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${_tw_cxx_include} ${_tw_cxx_include}/x86_64-w64-mingw32)
set(_tw_link "-fuse-ld=lld -L${_tw_gcc_lib_dir} -static -static-libgcc -static-libstdc++ -pthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${_tw_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tw_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_tw_link}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
