# macOS cross-built on Linux, for J2534VK_MACOS_ARCH (arm64 or x86_64, set by the toolchain
# file that includes this one): zig's clang compiles against its macOS C library headers, LLVM's
# ld64.lld links (ld64-link). Nothing built runs here. The static dependencies come from
# scripts/build-cross-deps (prefix cross-macos-<arch>, or $J2534VK_CROSS_PREFIX).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${J2534VK_MACOS_ARCH})

if(J2534VK_MACOS_ARCH STREQUAL "arm64")
  set(_zig_arch aarch64)
  set(_name macos-arm64)
else()
  set(_zig_arch x86_64)
  set(_name macos-x64)
endif()
set(_bin ${CMAKE_CURRENT_LIST_DIR}/bin)
set(CMAKE_C_COMPILER ${_bin}/${_zig_arch}-macos-cc)
set(CMAKE_CXX_COMPILER ${_bin}/${_zig_arch}-macos-c++)
set(CMAKE_OBJCXX_COMPILER ${_bin}/${_zig_arch}-macos-c++)
set(CMAKE_AR /usr/bin/llvm-ar-14)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14)
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/llvm-install-name-tool-14)
# No SDK: no sysroot, no xcrun; the deployment target is in the compiler's target.
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "")
set(CMAKE_OSX_ARCHITECTURES "")
# Shared libraries are linked by ld64-link, which takes the export list zig's linker refuses.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/rules.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/../cross-prefix.cmake)
j2534vk_cross_prefix(_cross_prefix ${_name})
set(CMAKE_FIND_ROOT_PATH ${_cross_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
