# Windows x64 with mingw-w64 (the posix-threads compilers); tests run under Wine.
# The static dependencies come from scripts/build-cross-deps (its prefix, or
# $J2534VK_CROSS_PREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{J2534VK_CROSS_PREFIX})
  set(_cross_prefix "$ENV{J2534VK_CROSS_PREFIX}")
elseif(DEFINED ENV{J2534VK_CACHE})
  set(_cross_prefix "$ENV{J2534VK_CACHE}/cross-mingw")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cross_prefix "$ENV{XDG_CACHE_HOME}/j2534vk/cross-mingw")
else()
  set(_cross_prefix "$ENV{HOME}/.cache/j2534vk/cross-mingw")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${_cross_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
