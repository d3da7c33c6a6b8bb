# The tables of the table-driven UTS #46 step (src/base/idna_uts46.cpp), written at build time
# into the build folder by tools/uts46_tables.cpp from the host's ICU (Debian's libicu-dev),
# with ICU's answers for every code point that the tests compare the tables with: a program of
# this build, or, when cross-building, one compiled with the host's compiler. Sets
# KADREL_UTS46_TABLES to both generated files, to be listed among kadrel_base's sources.
set(_uts46_tables ${CMAKE_BINARY_DIR}/generated/uts46_tables.inc)
set(_uts46_answers ${CMAKE_BINARY_DIR}/generated/uts46_answers.inc)
set(KADREL_UTS46_TABLES ${_uts46_tables} ${_uts46_answers})
set(_uts46_source ${CMAKE_SOURCE_DIR}/tools/uts46_tables.cpp ${CMAKE_SOURCE_DIR}/src/base/idna_icu.cpp)
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_SOURCE_DIR}/cmake/HostProgram.cmake)
  kadrel_host_program(_uts46_generator NAME uts46_tables SOURCES ${_uts46_source} PACKAGES icu-uc
    FLAGS -I${CMAKE_SOURCE_DIR}/src DEPENDS ${CMAKE_SOURCE_DIR}/src/base/idna.hpp
    MISSING "The host's ICU is needed to write the UTS #46 tables (Debian package libicu-dev)")
else()
  add_executable(kadrel_uts46_tables ${_uts46_source})
  target_include_directories(kadrel_uts46_tables PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kadrel_uts46_tables PRIVATE PkgConfig::KADREL_ICU kadrel_warnings)
  set(_uts46_generator kadrel_uts46_tables)
endif()
add_custom_command(
  OUTPUT ${_uts46_tables} ${_uts46_answers}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${_uts46_generator} ${_uts46_tables} ${_uts46_answers}
  DEPENDS ${_uts46_generator}
  COMMENT "Writing the UTS #46 tables from ICU"
  VERBATIM)
