# Release form of a program: stripped, with its debug information in a file
# beside it in the build folder (<program>.debug, found by debuggers through
# the program's .gnu_debuglink section). The stripped program is what the
# packages ship; the .debug file stays with the build of that commit.
# The linker also writes its map beside the program (<program>.map): the list
# of every archive member and object file that went into it, from which
# scripts/package makes the licence notices and the SBOM of the components
# really linked in.
option(STICKWELL_SEPARATE_DEBUG_INFO
       "Strip the tool after linking and keep its debug information beside it as <program>.debug" OFF)

function(stickwell_separate_debug_info target)
  if(NOT STICKWELL_SEPARATE_DEBUG_INFO)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "STICKWELL_SEPARATE_DEBUG_INFO needs objcopy (CMAKE_OBJCOPY)")
  endif()
  target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  # The linker writes its map in the builder's language (GNU ld's messages
  # are translated: "Membre d'archive inclus ..." under LANGUAGE=fr), and the
  # notices and the SBOM are made from the map: it is linked in the C locale,
  # so that every builder gets the same map.
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env LC_ALL=C LANGUAGE=)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DPROGRAM=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/StickwellStripProgram.cmake
    VERBATIM)
endfunction()

# The targets defined in the top folder compile with the build folder itself as
# their working directory, which the debug information records: the source
# and build maps of the top CMakeLists.txt match only paths below it (and a
# build folder outside the source tree not at all). Mapped to "." so that the
# debug information, and with it the program's debug link, is the same in
# every build folder.
if(NOT MSVC)
  target_compile_options(stickwell_options INTERFACE -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()
