# The libraries on Windows, under the names the Linux build gets from
# find_package and pkg-config: GTest::gtest(_main), ZLIB::ZLIB,
# PkgConfig::MINIZIP. (Windows sends reports through its own WinHTTP: no HTTP
# library is linked.)
#
# mingw-w64: the static libraries of scripts/build-windows-deps.sh (the
# toolchain files in this folder point the search at them) and GoogleTest built
# from Debian's sources with the same compiler.
# MSVC: vcpkg's packages (zlib, minizip, gtest) through find_package.

if(MSVC)
  find_package(GTest CONFIG REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(unofficial-minizip CONFIG REQUIRED)
  add_library(PkgConfig::MINIZIP INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::MINIZIP INTERFACE unofficial::minizip::minizip)
  return()
endif()

# Without a way to run the programs here (the 32-bit build), the tests are
# listed when ctest runs them, not after each link.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

set(CRASH_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CRASH_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(name gtest gtest_main gmock gmock_main)
  # Its own code, not ours: its warnings are not our errors.
  target_compile_options(${name} PRIVATE -w)
  if(NOT TARGET GTest::${name})
    add_library(GTest::${name} ALIAS ${name})
  endif()
endforeach()

# A build of the platform layer alone (-DCRASH_SUBSYSTEMS="platform;tests")
# needs no more.
if(DEFINED CRASH_SUBSYSTEMS AND NOT "report" IN_LIST CRASH_SUBSYSTEMS)
  return()
endif()

find_package(ZLIB REQUIRED)

find_path(CRASH_MINIZIP_INCLUDE_DIR minizip/zip.h REQUIRED)
find_library(CRASH_MINIZIP_LIBRARY minizip REQUIRED)
add_library(PkgConfig::MINIZIP STATIC IMPORTED)
set_target_properties(PkgConfig::MINIZIP PROPERTIES
  IMPORTED_LOCATION ${CRASH_MINIZIP_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CRASH_MINIZIP_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
