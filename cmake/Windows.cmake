# The Windows build's libraries, included by the top CMakeLists.txt in place of the Linux
# packages: the host's header-only libraries (nlohmann-json, Asio), the Windows API settings,
# libgcrypt and zlib from Debian's mingw-w64 packages, and for the tests GoogleTest built from its sources
# and the Wine runs. Which folders are built is decided by the same KADREL_FOLDERS loop as on
# Linux; what stays out is listed beside it.

# nlohmann-json and Asio are header-only: reach Debian's copies through a folder of their own, so
# the cross compiler never sees the rest of the host's headers.
set(KADREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KADREL_HOST_HEADERS})
foreach(header nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is needed (Debian packages nlohmann-json3-dev and libasio-dev)")
  endif()
  if(NOT EXISTS ${KADREL_HOST_HEADERS}/${header})
    file(CREATE_LINK /usr/include/${header} ${KADREL_HOST_HEADERS}/${header} SYMBOLIC)
  endif()
endforeach()
add_library(kadrel_nlohmann INTERFACE)
target_include_directories(kadrel_nlohmann SYSTEM INTERFACE ${KADREL_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS kadrel_nlohmann)

# The program's resources are compiled with windres (src/platform/windows), read as UTF-8.
enable_language(RC)
string(APPEND CMAKE_RC_FLAGS " --codepage=65001")

add_library(kadrel_windows_api INTERFACE)
target_compile_definitions(kadrel_windows_api INTERFACE
  UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000)

find_package(Threads REQUIRED)
add_library(kadrel_asio INTERFACE)
target_include_directories(kadrel_asio SYSTEM INTERFACE ${KADREL_HOST_HEADERS})
target_compile_definitions(kadrel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kadrel_asio INTERFACE kadrel_windows_api Threads::Threads ws2_32 mswsock)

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

# zlib (the page assets' streams) from Debian's mingw-w64 package, linked in as every program is.
find_file(KADREL_ZLIB_HEADER zlib.h PATHS ${KADREL_MINGW_ROOT}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(KADREL_ZLIB_ARCHIVE libz.a PATHS ${KADREL_MINGW_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KADREL_ZLIB_HEADER OR NOT KADREL_ZLIB_ARCHIVE)
  message(FATAL_ERROR "zlib for Windows is needed (Debian package libz-mingw-w64-dev)")
endif()
add_library(kadrel_zlib STATIC IMPORTED)
set_target_properties(kadrel_zlib PROPERTIES IMPORTED_LOCATION ${KADREL_ZLIB_ARCHIVE})

# Copies the DLLs a program links beside it, so that it starts under Wine as installed.
function(kadrel_windows_runtime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:${target}> $<TARGET_FILE_DIR:${target}>
    COMMAND_EXPAND_LISTS)
endfunction()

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
  # the first test; then the Wine session is started on its own (tests/support/wine_session.cpp),
  # so that Wine's server and its own processes hold none of a test's output and each test's time
  # and bound are its own; the server is stopped after the last test.
  set(KADREL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  set(KADREL_WINE_COMMON WINEARCH=win64 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
  find_program(KADREL_WINESERVER wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  add_test(NAME windows_wine_prefix COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh ${KADREL_WINE_PREFIX})
  set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300 LABELS windows)
  add_test(NAME windows_wine_session
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-session.sh ${KADREL_WINE_PREFIX} ${KADREL_WINE64}
                   $<TARGET_FILE:kadrel_wine_session>)
  set_tests_properties(windows_wine_session PROPERTIES
    FIXTURES_SETUP wine_prefix DEPENDS windows_wine_prefix TIMEOUT 150 LABELS windows)
  # (wineserver -k answers 1 when the server already ended by itself.)
  add_test(NAME windows_wine_stop COMMAND sh -c "WINEPREFIX='${KADREL_WINE_PREFIX}' '${KADREL_WINESERVER}' -k || true")
  set_tests_properties(windows_wine_stop PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 30 LABELS windows)

  # The Windows form of kadrel_test (cmake/Warnings.cmake): the same GoogleTest program from the
  # same sources, run under Wine as one test named windows_<name>, without what
  # tests/CMakeLists.txt keeps to Linux (KADREL_LINUX_ONLY_TESTS: whole programs, sources named
  # <test folder>/<file>, libraries) and without the libraries of the folders this build leaves
  # out.
  #   kadrel_wine_test(NAME SOURCES ... [LINKS ...] [TIMEOUT seconds])
  function(kadrel_wine_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS" ${ARGN})
    if(name IN_LIST KADREL_LINUX_ONLY_TESTS)
      return()
    endif()
    file(RELATIVE_PATH test_folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    set(sources "")
    foreach(source IN LISTS ARG_SOURCES)
      if(NOT "${test_folder}/${source}" IN_LIST KADREL_LINUX_ONLY_TESTS)
        list(APPEND sources ${source})
      endif()
    endforeach()
    set(links "")
    foreach(library IN LISTS ARG_LINKS)
      string(REGEX REPLACE "^kadrel_" "" folder ${library})
      string(REPLACE "_" "/" folder ${folder})
      if(NOT folder IN_LIST KADREL_FOLDERS_LEFT_OUT AND NOT library IN_LIST KADREL_LINUX_ONLY_TESTS)
        list(APPEND links ${library})
      endif()
    endforeach()
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${links} kadrel_test_support GTest::gtest_main kadrel_warnings)
    kadrel_windows_runtime(${name})
    add_test(NAME windows_${name} COMMAND ${name})
    set_tests_properties(windows_${name} PROPERTIES
      FIXTURES_REQUIRED wine_prefix TIMEOUT ${ARG_TIMEOUT} LABELS windows
      ENVIRONMENT "WINEPREFIX=${KADREL_WINE_PREFIX};${KADREL_WINE_COMMON}")
  endfunction()
endif()
