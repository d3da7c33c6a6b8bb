# The Windows configuration: only what this machine can build for Windows, that is the
# platform layer with the base pieces it stands on, and its tests under Wine. The web-view
# shell, the login window and the subsystems that need libcurl, OpenSSL or ICU are not built.

# nlohmann-json is header-only: reach Debian's copy through a folder of its own, so the cross
# compiler never sees the rest of the host's headers.
set(KADREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KADREL_HOST_HEADERS})
if(NOT EXISTS ${KADREL_HOST_HEADERS}/nlohmann)
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann-json3-dev is needed (/usr/include/nlohmann)")
  endif()
  file(CREATE_LINK /usr/include/nlohmann ${KADREL_HOST_HEADERS}/nlohmann SYMBOLIC)
endif()
add_library(kadrel_nlohmann INTERFACE)
target_include_directories(kadrel_nlohmann SYSTEM INTERFACE ${KADREL_HOST_HEADERS})

add_library(kadrel_windows_api INTERFACE)
target_compile_definitions(kadrel_windows_api INTERFACE
  UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000)

add_subdirectory(src/platform/windows)

if(KADREL_BUILD_TESTS)
  enable_testing()
  # GoogleTest built for the target from the sources Debian ships.
  set(KADREL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for Windows")
  if(NOT EXISTS ${KADREL_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources missing at ${KADREL_GTEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KADREL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(tests/platform/windows)
endif()
