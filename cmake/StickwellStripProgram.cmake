# Run by the release form's post-build step (StickwellRelease.cmake), in
# script mode: cmake -DOBJCOPY=... -DPROGRAM=... -P StickwellStripProgram.cmake
#
# Keeps the debug information as PROGRAM.debug, strips PROGRAM and links it to
# that file. objcopy writes a new PE header and stamps it with the current
# time unless SOURCE_DATE_EPOCH is set: the stamp is SOURCE_DATE_EPOCH when
# the build has one (scripts/package: the commit's time), else 0, as the
# linker leaves it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} 0)
endif()
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${PROGRAM}" "${PROGRAM}.debug"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objcopy --only-keep-debug ${PROGRAM} failed (${result})")
endif()
execute_process(COMMAND "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${PROGRAM}.debug" "${PROGRAM}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objcopy --strip-all ${PROGRAM} failed (${result})")
endif()
