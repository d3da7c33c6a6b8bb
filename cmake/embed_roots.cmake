# Writes the built-in set of public root certificates as one C++ raw string literal (the body of
# src/base/public_roots.cpp's text):
#
#   cmake -DSUMS=<dpkg md5sums of ca-certificates> -DROOT=<folder the sums' paths are under>
#         [-DBUNDLE=<PEM bundle>] -DOUTPUT=<file> -P embed_roots.cmake
#
# The set is made of the ca-certificates package's own certificate files (those its md5sums list
# under usr/share/ca-certificates/), never of the machine's generated store, which also holds
# every CA a local administrator added. Each file must still be the package's copy (its MD5 as
# the package lists it). A chosen BUNDLE is embedded instead, but only when every certificate in
# it is one of the package's (the same certificate: the same DER, so the same base64 text once
# the line breaks are gone); one that the package does not ship stops the build with its place in
# the bundle. The same files always give the same output, and OUTPUT is rewritten only when its
# text changes.

function(kadrel_pem_blocks text out)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _blocks "${text}")
  set(${out} "${_blocks}" PARENT_SCOPE)
endfunction()

# The certificate's base64 text without its armour and its blanks.
function(kadrel_pem_key block out)
  string(REPLACE "-----BEGIN CERTIFICATE-----" "" _body "${block}")
  string(REPLACE "-----END CERTIFICATE-----" "" _body "${_body}")
  string(REGEX REPLACE "[ \t\r\n]" "" _body "${_body}")
  set(${out} "${_body}" PARENT_SCOPE)
endfunction()

if(NOT SUMS OR NOT EXISTS "${SUMS}")
  message(FATAL_ERROR "${SUMS} is needed: the list of the ca-certificates package's files (Debian package ca-certificates)")
endif()
if(NOT DEFINED ROOT)
  set(ROOT "/")
endif()

file(STRINGS "${SUMS}" _sums ENCODING UTF-8 REGEX "^[0-9a-f]+  usr/share/ca-certificates/.+\\.crt$")
list(SORT _sums)
set(_package_pem "")
set(_package_keys "")
foreach(_line IN LISTS _sums)
  string(REGEX REPLACE "^([0-9a-f]+)  (.+)$" "\\1" _md5 "${_line}")
  string(REGEX REPLACE "^([0-9a-f]+)  (.+)$" "\\2" _path "${_line}")
  set(_file "${ROOT}/${_path}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "${_file}, a file of the ca-certificates package, is missing: reinstall the package")
  endif()
  file(MD5 "${_file}" _actual)
  if(NOT _actual STREQUAL _md5)
    message(FATAL_ERROR "${_file} is not the ca-certificates package's copy (its MD5 differs): reinstall the package")
  endif()
  file(READ "${_file}" _text)
  kadrel_pem_blocks("${_text}" _blocks)
  list(LENGTH _blocks _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "${_file} holds ${_count} certificates, not one")
  endif()
  kadrel_pem_key("${_blocks}" _key)
  list(APPEND _package_keys "${_key}")
  string(APPEND _package_pem "${_blocks}\n")
endforeach()
list(LENGTH _package_keys _package_count)
if(_package_count EQUAL 0)
  message(FATAL_ERROR "${SUMS} lists no certificate of the ca-certificates package")
endif()

if(BUNDLE)
  if(NOT EXISTS "${BUNDLE}")
    message(FATAL_ERROR "${BUNDLE}, the chosen bundle of public roots, is missing")
  endif()
  file(READ "${BUNDLE}" _text)
  kadrel_pem_blocks("${_text}" _blocks)
  list(LENGTH _blocks _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "${BUNDLE} holds no certificate")
  endif()
  set(_pem "")
  set(_index 0)
  foreach(_block IN LISTS _blocks)
    math(EXPR _index "${_index} + 1")
    kadrel_pem_key("${_block}" _key)
    list(FIND _package_keys "${_key}" _found)
    if(_found EQUAL -1)
      message(FATAL_ERROR "${BUNDLE}: certificate ${_index} of ${_count} is not one the ca-certificates package "
                          "ships; the program trusts none but the package's public roots")
    endif()
    string(APPEND _pem "${_block}\n")
  endforeach()
  set(_source "${BUNDLE}, every certificate one of the ca-certificates package's")
else()
  set(_pem "${_package_pem}")
  set(_source "the ca-certificates package's certificate files")
endif()

string(FIND "${_pem}" ")kadrel_roots\"" _delimiter)
if(NOT _delimiter EQUAL -1)
  message(FATAL_ERROR "the public roots cannot be embedded as they are")
endif()
set(_content "// Made from ${_source} by cmake/embed_roots.cmake.\nR\"kadrel_roots(${_pem})kadrel_roots\"\n")
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _content)
  get_filename_component(_folder "${OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  file(WRITE "${OUTPUT}.tmp" "${_content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
endif()
