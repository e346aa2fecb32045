# The Windows executable's resources: the version resource, filled from a
# version given as MAJOR.MINOR.PATCH (the project's own, or a test's), and the
# application manifest. windres compiles them through CMake's RC language
# (enabled in the top CMakeLists.txt).

function(stickwell_add_windows_resources target version)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "Version '${version}' is not MAJOR.MINOR.PATCH")
  endif()
  set(STICKWELL_RC_VERSION "${version}")
  set(STICKWELL_RC_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(STICKWELL_RC_MANIFEST "${PROJECT_SOURCE_DIR}/Sources/Main/KVStickwellTool.manifest")
  set(rcFile "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/Sources/Main/KVStickwellTool.rc.in" "${rcFile}" @ONLY)
  target_sources(${target} PRIVATE "${rcFile}")
  # windres reads the manifest itself: a changed manifest recompiles the resources.
  set_source_files_properties("${rcFile}" PROPERTIES OBJECT_DEPENDS "${STICKWELL_RC_MANIFEST}")
endfunction()
