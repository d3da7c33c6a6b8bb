# The built-in set of public root certificates, the only roots the HTTPS client and the release
# channel trust outside test builds, on both systems: Debian's ca-certificates bundle (the
# ca-certificates package), copied at build time into the build folder as a C++ text
# (cmake/embed_roots.cmake) that src/base/public_roots.cpp embeds. Sets KADREL_PUBLIC_ROOTS to
# the generated file, to be listed among kadrel_base's sources.
set(KADREL_PUBLIC_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt
    CACHE FILEPATH "PEM bundle of the public root certificates the program trusts (Debian's ca-certificates)")
if(NOT EXISTS "${KADREL_PUBLIC_ROOTS_BUNDLE}")
  message(FATAL_ERROR "${KADREL_PUBLIC_ROOTS_BUNDLE} is needed: the public roots the program trusts (Debian package ca-certificates)")
endif()
set(KADREL_PUBLIC_ROOTS ${CMAKE_BINARY_DIR}/generated/public_roots.inc)
add_custom_command(
  OUTPUT ${KADREL_PUBLIC_ROOTS}
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${KADREL_PUBLIC_ROOTS_BUNDLE} -DOUTPUT=${KADREL_PUBLIC_ROOTS}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${KADREL_PUBLIC_ROOTS_BUNDLE} ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  COMMENT "Embedding the public root certificates of ${KADREL_PUBLIC_ROOTS_BUNDLE}"
  VERBATIM)
