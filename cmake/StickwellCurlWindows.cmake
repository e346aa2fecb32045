# libcurl for the Windows build: Debian has no mingw build of it, so
# scripts/build-curl-windows builds a static one (Schannel TLS) from Debian's
# source package into a per-user cache. This file finds that cache, runs the
# script once when it is missing, and provides CURL::libcurl so that
# find_package(CURL) in the sources works as on Linux.

set(STICKWELL_CURL_WINDOWS_PREFIX "" CACHE PATH
    "Install prefix of a static mingw-w64 libcurl; empty: the cache of scripts/build-curl-windows")

function(stickwell_find_cached_curl result)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cacheRoot "$ENV{XDG_CACHE_HOME}/kvstickwelltool")
  else()
    set(cacheRoot "$ENV{HOME}/.cache/kvstickwelltool")
  endif()
  file(GLOB stamps "${cacheRoot}/curl-mingw-*/.complete")
  set(prefixes "")
  foreach(stamp IN LISTS stamps)
    get_filename_component(prefix "${stamp}" DIRECTORY)
    list(APPEND prefixes "${prefix}")
  endforeach()
  # The newest source version wins when several were built.
  list(SORT prefixes COMPARE NATURAL ORDER DESCENDING)
  if(prefixes)
    list(GET prefixes 0 first)
    set(${result} "${first}" PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

set(stickwellCurlPrefix "${STICKWELL_CURL_WINDOWS_PREFIX}")
if(NOT stickwellCurlPrefix)
  stickwell_find_cached_curl(stickwellCurlPrefix)
endif()
if(NOT stickwellCurlPrefix OR NOT EXISTS "${stickwellCurlPrefix}/lib/libcurl.a")
  message(STATUS "Building libcurl for Windows (scripts/build-curl-windows); this takes a few minutes once")
  execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/build-curl-windows"
                  OUTPUT_VARIABLE scriptOutput
                  RESULT_VARIABLE scriptResult)
  if(NOT scriptResult EQUAL 0)
    message(FATAL_ERROR "scripts/build-curl-windows failed (${scriptResult})")
  endif()
  string(STRIP "${scriptOutput}" scriptOutput)
  string(REGEX REPLACE ".*\n" "" stickwellCurlPrefix "${scriptOutput}")
endif()
if(NOT EXISTS "${stickwellCurlPrefix}/lib/libcurl.a" OR NOT EXISTS "${stickwellCurlPrefix}/include/curl/curl.h")
  message(FATAL_ERROR "No static libcurl for Windows under '${stickwellCurlPrefix}'")
endif()
message(STATUS "libcurl for Windows: ${stickwellCurlPrefix}")

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${stickwellCurlPrefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${stickwellCurlPrefix}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;wldap32;normaliz;advapi32;winmm")

# find_package(CURL) then takes these instead of searching (and keeps the target).
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${stickwellCurlPrefix}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${stickwellCurlPrefix}/lib/libcurl.a" CACHE FILEPATH "" FORCE)
