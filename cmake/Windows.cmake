# The Windows configuration: only what this machine can build for Windows, that is the base
# pieces that have a Windows implementation (crypto, the URL parser with its IDNA step, JSON,
# text), the platform layer, and their tests under Wine. The web-view shell, the login window and
# the subsystems that need libcurl are not built.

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

# libgcrypt (Ed25519, BLAKE2b) as the DLLs Debian's mingw-w64 packages ship, linked through their
# import libraries; every program that links them gets the DLLs copied beside it
# (kadrel_windows_runtime below), as the installed program must carry them.
set(KADREL_MINGW_ROOT /usr/x86_64-w64-mingw32)
foreach(library gpg-error gcrypt)
  string(REPLACE "-" "_" name ${library})
  find_file(KADREL_${name}_DLL NAMES lib${library}-0.dll lib${library}-20.dll
            PATHS ${KADREL_MINGW_ROOT}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_file(KADREL_${name}_IMPLIB lib${library}.dll.a PATHS ${KADREL_MINGW_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT KADREL_${name}_DLL OR NOT KADREL_${name}_IMPLIB)
    message(FATAL_ERROR "lib${library} for Windows is needed (Debian packages libgcrypt-mingw-w64-dev and libgpg-error-mingw-w64-dev)")
  endif()
  add_library(kadrel_${name} SHARED IMPORTED)
  set_target_properties(kadrel_${name} PROPERTIES
    IMPORTED_LOCATION ${KADREL_${name}_DLL} IMPORTED_IMPLIB ${KADREL_${name}_IMPLIB})
endforeach()
set_target_properties(kadrel_gcrypt PROPERTIES INTERFACE_LINK_LIBRARIES kadrel_gpg_error)

# Copies the DLLs a program links beside it, so that it starts under Wine as installed.
function(kadrel_windows_runtime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:${target}> $<TARGET_FILE_DIR:${target}>
    COMMAND_EXPAND_LISTS)
endfunction()

add_subdirectory(src/base)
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

  # The tests run under Wine in a private prefix of the build folder, made once (bounded) before
  # the first test, its server stopped after the last.
  set(KADREL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  set(KADREL_WINE_COMMON WINEARCH=win64 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
  find_program(KADREL_WINESERVER wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  add_test(NAME windows_wine_prefix COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh ${KADREL_WINE_PREFIX})
  set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300 LABELS windows)
  # (wineserver -k answers 1 when the server already ended by itself.)
  add_test(NAME windows_wine_stop COMMAND sh -c "WINEPREFIX='${KADREL_WINE_PREFIX}' '${KADREL_WINESERVER}' -k || true")
  set_tests_properties(windows_wine_stop PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 30 LABELS windows)

  # One GoogleTest program run under Wine as one test named NAME:
  #   kadrel_wine_test(NAME PROGRAM SOURCES ... [LINKS ...])
  function(kadrel_wine_test name program)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${program} ${ARG_SOURCES})
    target_link_libraries(${program} PRIVATE ${ARG_LINKS} GTest::gtest_main kadrel_warnings)
    kadrel_windows_runtime(${program})
    add_test(NAME ${name} COMMAND ${program})
    set_tests_properties(${name} PROPERTIES
      FIXTURES_REQUIRED wine_prefix TIMEOUT 180 LABELS windows
      ENVIRONMENT "WINEPREFIX=${KADREL_WINE_PREFIX};${KADREL_WINE_COMMON}")
  endfunction()

  add_subdirectory(tests/base)
  add_subdirectory(tests/platform/windows)
endif()
