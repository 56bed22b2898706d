# What `cmake --install` adds beside the programs and the library (their
# install() rules live in their own folders): the exported CMake package
# CrashClient, the pkg-config file crash_client.pc, and the Debian package that
# CPack makes of the same.
if(NOT TARGET crash_client)
  return()
endif()

include(CMakePackageConfigHelpers)
set(crash_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/CrashClient)
install(EXPORT CrashClientTargets NAMESPACE CrashClient:: DESTINATION ${crash_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CrashClientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CrashClientConfig.cmake INSTALL_DESTINATION ${crash_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CrashClientConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CrashClientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/CrashClientConfigVersion.cmake DESTINATION ${crash_package_dir})

# The pkg-config file finds the prefix from its own place, so an installed tree
# can be moved (and `cmake --install --prefix` works) without editing it.
file(RELATIVE_PATH CRASH_PC_PREFIX_FROM_PCDIR /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" CRASH_PC_PREFIX_FROM_PCDIR "${CRASH_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/crash_client.pc.in ${CMAKE_CURRENT_BINARY_DIR}/crash_client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/crash_client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package: everything above under /usr. dpkg-shlibdeps works out the
# shared libraries the programs link (minizip, zlib, OpenSSL, cpp-httplib, the
# C++ runtime) and adds them to the dependencies. The server loads libcurl only
# when it sends a report, so dpkg-shlibdeps cannot see it: it is declared here,
# at least the version that knows CURLOPT_PROTOCOLS_STR.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME crash-handler-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "crash_handler_server developers <crash-handler-server@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Crash-dump server: dumps a crashed application from outside and reports it")
set(CPACK_PACKAGE_DESCRIPTION
  "A companion process that an application starts beside itself. It catches the application's crashes \
from outside, writes minidumps, gathers crash context and delivers a crash report (a zip archive over \
HTTP). Contains the server, the client library with its header, CMake and pkg-config files, dumpinfo, \
pending_reports and report_receiver.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# TLS uploads verify the service's certificate against the system's store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
include(CPack)
