# The built-in set of public root certificates, the only roots the HTTPS client and the release
# channel trust outside test builds, on both systems: the certificate files of Debian's
# ca-certificates package (never the machine's generated store, /etc/ssl/certs, which also
# holds the CAs an administrator added), written at configure time into the build folder as a
# C++ text (cmake/embed_roots.cmake) that src/base/public_roots.cpp embeds. A bundle chosen in
# their place must hold nothing but the package's certificates, or the configure step fails.
# Sets KADREL_PUBLIC_ROOTS to the generated file, to be listed among kadrel_base's sources.
set(KADREL_PUBLIC_ROOTS_SUMS /var/lib/dpkg/info/ca-certificates.md5sums
    CACHE FILEPATH "dpkg's list of the ca-certificates package's files, with their MD5")
set(KADREL_PUBLIC_ROOTS_CHOSEN_BUNDLE ""
    CACHE FILEPATH "PEM bundle of public roots to embed instead of all of the ca-certificates package's (each one of the package's)")
set(KADREL_PUBLIC_ROOTS ${CMAKE_BINARY_DIR}/generated/public_roots.inc)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSUMS=${KADREL_PUBLIC_ROOTS_SUMS} -DROOT=/ -DBUNDLE=${KADREL_PUBLIC_ROOTS_CHOSEN_BUNDLE}
          -DOUTPUT=${KADREL_PUBLIC_ROOTS} -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  RESULT_VARIABLE _kadrel_roots_result
  ERROR_VARIABLE _kadrel_roots_error)
if(NOT _kadrel_roots_result EQUAL 0)
  message(FATAL_ERROR "The built-in public roots cannot be made:\n${_kadrel_roots_error}")
endif()
# Made again when the package (its list), the chosen bundle or the script changes.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KADREL_PUBLIC_ROOTS_SUMS} ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake)
if(KADREL_PUBLIC_ROOTS_CHOSEN_BUNDLE)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KADREL_PUBLIC_ROOTS_CHOSEN_BUNDLE})
endif()
