# `cmake --install` of the Windows build: the runtime as the CMake package TidewrightModRuntime,
# for mods built outside this tree:
#     find_package(TidewrightModRuntime REQUIRED)
#     tw_add_mod(my_mod SOURCES my_mod.cpp)
# Installed: the public headers, the runtime's libraries, tw_add_mod, and the toolchain files
# a mod's build is configured with (lib/cmake/TidewrightModRuntime/mingw-w64-x86_64.cmake for
# GCC, clang-mingw-w64-x86_64.cmake for clang).
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(_tw_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TidewrightModRuntime)
set(_tw_installed_targets tw_runtime tw_lifecycle tw_cxx_runtime tw_crash_report tw_crash_text tw_core tw_log_portable tw_log tw_game_data
    tw_game tw_game_digest tw_game_pattern tw_game_memory tw_hooks_code tw_hooks tw_threads
    tw_features_portable tw_features)
install(TARGETS ${_tw_installed_targets} EXPORT TidewrightModRuntimeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/tidewright-mod-runtime)
install(EXPORT TidewrightModRuntimeTargets NAMESPACE TidewrightModRuntime::
        DESTINATION ${_tw_package_dir})
install(DIRECTORY ${TW_SOURCE_DIR}/include/tw DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The headers generated from data/ (tw/game_functions.hpp).
install(DIRECTORY ${TW_BINARY_DIR}/generated/include/tw DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TidewrightModRuntimeConfig.cmake.in
  ${TW_BINARY_DIR}/package/TidewrightModRuntimeConfig.cmake
  INSTALL_DESTINATION ${_tw_package_dir})
write_basic_package_version_file(${TW_BINARY_DIR}/package/TidewrightModRuntimeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${TW_BINARY_DIR}/package/TidewrightModRuntimeConfig.cmake
  ${TW_BINARY_DIR}/package/TidewrightModRuntimeConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/TwModModule.cmake
  ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake
  ${CMAKE_CURRENT_LIST_DIR}/clang-mingw-w64-x86_64.cmake
  DESTINATION ${_tw_package_dir})
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh DESTINATION ${_tw_package_dir})
