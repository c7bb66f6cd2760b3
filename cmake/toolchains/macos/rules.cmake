# Shared libraries of the macOS cross build are linked by ld64-link (see macos-zig.cmake).
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_CREATE_SHARED_LIBRARY "${CMAKE_CURRENT_LIST_DIR}/ld64-link ${J2534VK_MACOS_ARCH} <LINK_FLAGS> -o <TARGET> -install_name <TARGET_INSTALLNAME_DIR><TARGET_SONAME> <OBJECTS> <LINK_LIBRARIES>")
endforeach()
