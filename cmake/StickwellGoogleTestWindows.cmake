# GoogleTest for the Windows build: Debian's libgtest-dev holds host libraries
# only, so the tests build it from the sources Debian ships with it. Gives the
# same GTest::gtest and GTest::gtest_main targets as find_package(GTest).
set(STICKWELL_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS "${STICKWELL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in '${STICKWELL_GOOGLETEST_SOURCE_DIR}' (install the googletest package)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${STICKWELL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The test programs run under Wine and see the build tree through its drive Z:
# (forward slashes work in Windows paths too). Wine builds the programs' PATH,
# which the loader searches for WibuCm64.dll, from WINEPATH.
set(STICKWELL_TEST_SIMULATOR_DIR "Z:${STICKWELL_SIMULATOR_DIR}")
set(STICKWELL_TEST_LOADER_PATH "WINEPATH=set:${STICKWELL_TEST_SIMULATOR_DIR}")
set(STICKWELL_TEST_LOADER_PATH_UNSET "WINEPATH=unset:")
