# Packages made by CPack: on Linux the Debian package of scripts/package, with
# the tool in /usr/bin; on Windows a zip with the tool and the README (the
# release zip and MSI come from scripts/pack-windows, which fixes every time
# stored in them).
# The runtime library and cmu32 are the CodeMeter runtime's and never packaged;
# neither are the stand-ins.
if(WIN32)
  install(TARGETS KVStickwellTool RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . OPTIONAL)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS KVStickwellTool RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kvstickwelltool OPTIONAL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # dpkg-shlibdeps derives the library dependencies (libcurl, libstdc++ ...).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_PACKAGE_NAME kvstickwelltool)
set(CPACK_PACKAGE_VENDOR KESTRAVOND)
set(CPACK_PACKAGE_CONTACT "KESTRAVOND")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KESTRAVOND")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Stickwell: checks CodeMeter CmSticks and switches them to HID communication")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
include(CPack)
