# The page's build step (tools/build_page.cmake) with a stand-in npm that records its calls:
# packages installed only when the lock changed since the last install, a failed install or a
# build that writes no page stops the build, and a failed install is tried again next time.
#   cmake -DSCRIPT=<tools/build_page.cmake> -DWORK=<empty folder> -P build_page_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
set(_web ${WORK}/web)
set(_out ${WORK}/page)
file(MAKE_DIRECTORY ${_web})
set(_npm ${WORK}/npm)
file(WRITE ${_npm} "#!/bin/sh
echo \"$*\" >> '${WORK}/calls'
if [ \"$1\" = ci ]; then
  [ -f '${WORK}/ci-fails' ] && exit 3
  rm -rf node_modules && mkdir node_modules && exit 0
fi
[ -f '${WORK}/build-fails' ] && exit 4
[ -f '${WORK}/build-writes-nothing' ] && exit 0
mkdir -p '${_out}' && echo page > '${_out}/index.html'
")
file(CHMOD ${_npm} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(_failures 0)
set(_ci "ci --no-audit --no-fund")
set(_build "run --silent build -- --outDir ${_out} --emptyOutDir")
# name | lock content | flag file | expected result (ok or failed) | expected npm calls, joined by "+"
set(_cases
  "first build|v1||ok|${_ci}+${_build}"
  "same lock|v1||ok|${_build}"
  "lock changed|v2||ok|${_ci}+${_build}"
  "install fails|v3|ci-fails|failed|${_ci}"
  "install tried again|v3||ok|${_ci}+${_build}"
  "build fails|v3|build-fails|failed|${_build}"
  "build writes no page|v3|build-writes-nothing|failed|${_build}")
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _lock)
  list(GET _fields 2 _flag)
  list(GET _fields 3 _expected)
  list(GET _fields 4 _expected_calls)
  string(REPLACE "+" ";" _expected_calls "${_expected_calls}")
  file(WRITE ${_web}/package-lock.json "${_lock}")
  file(REMOVE ${WORK}/calls ${WORK}/ci-fails ${WORK}/build-fails ${WORK}/build-writes-nothing)
  file(REMOVE_RECURSE ${_out})
  if(_flag)
    file(WRITE ${WORK}/${_flag} "")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DNPM=${_npm} -DWEB=${_web} -DOUT=${_out} -P ${SCRIPT}
                  RESULT_VARIABLE _code OUTPUT_QUIET ERROR_VARIABLE _error)
  set(_result failed)
  if(_code EQUAL 0)
    set(_result ok)
  endif()
  set(_calls "")
  if(EXISTS ${WORK}/calls)
    file(STRINGS ${WORK}/calls _calls)
  endif()
  if(NOT _result STREQUAL _expected OR NOT "${_calls}" STREQUAL "${_expected_calls}")
    message(SEND_ERROR "${_name}: ${_result} with npm calls [${_calls}], expected ${_expected} with [${_expected_calls}]\n${_error}")
    math(EXPR _failures "${_failures} + 1")
  endif()
  if(_expected STREQUAL "failed" AND NOT _error MATCHES "npm|page")
    message(SEND_ERROR "${_name}: the failure does not say what failed: ${_error}")
  endif()
endforeach()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} case(s) failed")
endif()
