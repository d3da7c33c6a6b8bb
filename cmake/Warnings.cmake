# Project-wide warnings; third-party headers come in as system headers.
add_library(kadrel_warnings INTERFACE)
target_compile_options(kadrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  -Wno-missing-field-initializers)

# Adds the static library of one src/ folder: kadrel_<folder> ("/" as "_"), which links only
# the libraries of the folders before its own in KADREL_FOLDERS.
function(kadrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" expected "kadrel_${folder}")
  if(NOT name STREQUAL expected)
    message(FATAL_ERROR "src/${folder} makes ${name}; the library of a folder is ${expected}")
  endif()
  list(FIND KADREL_FOLDERS "${folder}" own_rank)
  if(own_rank EQUAL -1)
    message(FATAL_ERROR "src/${folder} is not in KADREL_FOLDERS")
  endif()
  set(rank 0)
  foreach(other IN LISTS KADREL_FOLDERS)
    string(REPLACE "/" "_" other_library "kadrel_${other}")
    if(other_library IN_LIST ARG_LINKS AND NOT rank LESS own_rank)
      message(FATAL_ERROR "${name} links ${other_library}, which is not below ${folder} in KADREL_FOLDERS")
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE kadrel_warnings)
endfunction()

# Adds one GoogleTest executable and registers its tests with CTest, each case on its own; the
# Windows build registers the same program as one test run under Wine (cmake/Windows.cmake).
function(kadrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PROPERTIES" ${ARGN})
  if(WIN32)
    kadrel_wine_test(${name} SOURCES ${ARG_SOURCES} LINKS ${ARG_LINKS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} kadrel_test_support GTest::gtest_main GTest::gmock kadrel_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
