# macOS on Intel, cross-built with zig (see macos/zig.cmake).
set(J2534VK_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/macos/zig.cmake)
