# Builds the page the executable embeds: installs the page's npm packages when
# web/package-lock.json changed since the last install (node_modules/.kadrel-lock keeps a copy of
# the lock installed, as scripts/lib/setup.sh does), then runs the page's build into OUT.
#   cmake -DNPM=<npm> -DWEB=<web folder> -DOUT=<output folder> -P build_page.cmake
cmake_minimum_required(VERSION 3.25)

foreach(_needed NPM WEB OUT)
  if(NOT ${_needed})
    message(FATAL_ERROR "build_page.cmake: ${_needed} is not set")
  endif()
endforeach()

set(_lock ${WEB}/package-lock.json)
set(_stamp ${WEB}/node_modules/.kadrel-lock)
set(_install TRUE)
if(EXISTS ${_stamp})
  file(SHA256 ${_lock} _wanted)
  file(SHA256 ${_stamp} _installed)
  if(_wanted STREQUAL _installed)
    set(_install FALSE)
  endif()
endif()
if(_install)
  message(STATUS "Installing the page's npm packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB} RESULT_VARIABLE _code)
  if(NOT _code EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB} (${_code}): the page cannot be built without its packages")
  endif()
  file(COPY_FILE ${_lock} ${_stamp})
endif()

# The page's own build (type check, then the bundle), written into this build's folder.
execute_process(COMMAND ${NPM} run --silent build -- --outDir ${OUT} --emptyOutDir
                WORKING_DIRECTORY ${WEB} RESULT_VARIABLE _code)
if(NOT _code EQUAL 0)
  message(FATAL_ERROR "the page's build (npm run build in ${WEB}) failed (${_code})")
endif()
if(NOT EXISTS ${OUT}/index.html)
  message(FATAL_ERROR "the page's build wrote no ${OUT}/index.html")
endif()
