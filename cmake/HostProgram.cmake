# A build tool compiled with the host's compiler when cross-building (the cross compiler's
# programs cannot run on the build machine), linked with the host's own libraries through the
# host's pkg-config, whatever search path the cross build set.
#   kadrel_host_program(<output variable> NAME <name> SOURCES <files> PACKAGES <pkg-config modules>
#                       [FLAGS <compiler flags>] [DEPENDS <files>] MISSING <message>)
# Sets <output variable> to the program's path, a custom command's output.
function(kadrel_host_program out)
  cmake_parse_arguments(ARG "" "NAME;MISSING" "SOURCES;PACKAGES;FLAGS;DEPENDS" ${ARGN})
  find_program(KADREL_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  find_program(KADREL_HOST_PKG_CONFIG pkg-config REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_SYSROOT_DIR
            ${KADREL_HOST_PKG_CONFIG} --cflags --libs ${ARG_PACKAGES}
    OUTPUT_VARIABLE libraries RESULT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT found EQUAL 0)
    message(FATAL_ERROR "${ARG_MISSING}")
  endif()
  separate_arguments(libraries UNIX_COMMAND "${libraries}")
  set(program ${CMAKE_BINARY_DIR}/host/${ARG_NAME})
  add_custom_command(
    OUTPUT ${program}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${KADREL_HOST_CXX} -std=c++20 -O1 -Wall -Wextra ${ARG_FLAGS}
            ${ARG_SOURCES} ${libraries} -o ${program}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "Building the host's ${ARG_NAME}"
    VERBATIM)
  set(${out} ${program} PARENT_SCOPE)
endfunction()
