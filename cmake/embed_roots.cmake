# cmake -DBUNDLE=<PEM bundle> -DOUTPUT=<file> -P embed_roots.cmake
# Writes the bundle's bytes, unchanged, as one raw string literal (the body of
# src/base/public_roots.cpp's text), so the same bundle always gives the same file. Refuses a
# bundle without a certificate, or one that holds the literal's delimiter.
file(READ "${BUNDLE}" _pem)
string(FIND "${_pem}" "-----BEGIN CERTIFICATE-----" _first)
if(_first EQUAL -1)
  message(FATAL_ERROR "${BUNDLE} holds no certificate")
endif()
string(FIND "${_pem}" ")kadrel_roots\"" _delimiter)
if(NOT _delimiter EQUAL -1)
  message(FATAL_ERROR "${BUNDLE} cannot be embedded as it is")
endif()
get_filename_component(_folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_folder}")
file(WRITE "${OUTPUT}.tmp" "// Made from ${BUNDLE} by cmake/embed_roots.cmake.\nR\"kadrel_roots(${_pem})kadrel_roots\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
