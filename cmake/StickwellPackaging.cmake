# Packages made by CPack: on Linux the Debian package of scripts/package, with
# the tool in /usr/bin; on Windows a zip with the tool and the README (the
# release zip and MSI come from scripts/pack-windows, which fixes every time
# stored in them).
# The runtime library and cmu32 are the CodeMeter runtime's and never packaged;
# neither are the stand-ins.
set(STICKWELL_PACKAGE_MAINTAINER "KESTRAVOND <packages@kestravond.example>" CACHE STRING
    "Maintainer of the Debian package: name and e-mail address")
if(WIN32)
  install(TARGETS KVStickwellTool RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . OPTIONAL)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # What Debian policy asks of a package (lintian checks it; scripts/check-release
  # runs lintian on the package): a machine-readable copyright file, a
  # changelog and a manual page in /usr/share, compressed as dpkg expects.
  # lintian's remaining remarks are informational only:
  # - hardening-no-bindnow, hardening-no-fortify-functions: the build uses the
  #   compiler's own defaults (PIE, stack protector), as the tests and the
  #   sanitizer builds do; this package is for rehearsals, not for deployment.
  # - binary-has-unneeded-section .comment: the compiler's version note, which
  #   CPack's strip keeps.
  set(stickwellDebDocs ${CMAKE_BINARY_DIR}/deb-docs)
  file(MAKE_DIRECTORY ${stickwellDebDocs})
  # The changelog of a native package, one entry for this version, dated at
  # the release's time (string(TIMESTAMP) honours SOURCE_DATE_EPOCH).
  string(TIMESTAMP stickwellChangelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP stickwellCopyrightYear "%Y" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${stickwellDebDocs}/copyright @ONLY)
  file(WRITE ${stickwellDebDocs}/changelog
       "kvstickwelltool (${PROJECT_VERSION}) stable; urgency=medium\n\n"
       "  * KVStickwellTool ${PROJECT_VERSION}: see /usr/share/doc/kvstickwelltool/README.md.\n\n"
       " -- ${STICKWELL_PACKAGE_MAINTAINER}  ${stickwellChangelogDate}\n")
  foreach(pair IN ITEMS "${stickwellDebDocs}/changelog=changelog.gz"
                        "${PROJECT_SOURCE_DIR}/packaging/debian/KVStickwellTool.1=KVStickwellTool.1.gz")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 input)
    list(GET pair 1 output)
    # -n: no name or time in the gzip header, so that two builds are the same.
    execute_process(COMMAND gzip -9 -n -c ${input} OUTPUT_FILE ${stickwellDebDocs}/${output}
                    RESULT_VARIABLE gzipResult)
    if(NOT gzipResult EQUAL 0)
      message(FATAL_ERROR "gzip ${input} failed (${gzipResult})")
    endif()
  endforeach()
  install(TARGETS KVStickwellTool RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kvstickwelltool OPTIONAL)
  install(FILES ${stickwellDebDocs}/copyright ${stickwellDebDocs}/changelog.gz
          DESTINATION share/doc/kvstickwelltool)
  install(FILES ${stickwellDebDocs}/KVStickwellTool.1.gz DESTINATION share/man/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # dpkg-shlibdeps derives the library dependencies (libcurl, libstdc++ ...).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Files and folders in the package with the modes dpkg expects, whatever
  # the builder's umask.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endif()

set(CPACK_PACKAGE_NAME kvstickwelltool)
set(CPACK_PACKAGE_VENDOR KESTRAVOND)
set(CPACK_PACKAGE_CONTACT "${STICKWELL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STICKWELL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Stickwell: checks CodeMeter CmSticks and switches them to HID communication")
# The extended description, in lines as dpkg shows them (CPack does not wrap).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "KVStickwellTool checks which CodeMeter USB dongles (CmSticks) already\n"
       "communicate as HID, which need only a switch to HID and which need a\n"
       "firmware update first. On request it carries the work out through the\n"
       "CodeMeter runtime's command-line tool, reports each conversion to an\n"
       "activity service over HTTPS and writes one log file per run.\n"
       ".\n"
       "The tool ships for Windows; this Linux build is for development, the\n"
       "tests and rehearsals against the project's stand-ins of the CodeMeter\n"
       "runtime.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
include(CPack)
