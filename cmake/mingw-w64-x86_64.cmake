# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour); the built
# programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in: every program runs on its own. In C++23 mode this
# g++ emits std::type_info::operator== inline as well as libstdc++.a does (the same code), which
# the linker must be told to accept.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Wine's 64-bit loader runs the tests.
find_program(KADREL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT KADREL_WINE64)
  find_program(KADREL_WINE64 NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(KADREL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KADREL_WINE64}")
endif()
