# What an install holds, by component: runtime (the libraries and, on Linux, example host
# registrations), dev (headers, pkg-config and CMake package files) and tools (vkpt, vci-sim);
# and the Debian packages CPack makes of them.
include(CMakePackageConfigHelpers)

set(J2534VK_LIBRARIES j2534vk_v04_04)
set_target_properties(j2534vk_v04_04 PROPERTIES EXPORT_NAME j2534vk)
if(TARGET j2534vk_v04_04_lp64)
  list(APPEND J2534VK_LIBRARIES j2534vk_v04_04_lp64)
  set_target_properties(j2534vk_v04_04_lp64 PROPERTIES EXPORT_NAME j2534vk_lp64)
endif()

# Hosts load the libraries by their plain names, so the name link ships with the runtime.
install(TARGETS ${J2534VK_LIBRARIES} EXPORT j2534vkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY include/j2534vk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS vkpt vci-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The Wireshark dissector, in the version-independent folder Wireshark loads Lua plugins from.
install(FILES share/wireshark/j2534vk.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
  COMPONENT tools)
# The live-capture program, where Wireshark looks for extcap programs (Python over the
# j2534vk package).
install(PROGRAMS tools/extcap/j2534vk DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap
  COMPONENT tools)

# CMake package: find_package(j2534vk CONFIG) gives j2534vk::j2534vk (and j2534vk::j2534vk_lp64).
set(J2534VK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/j2534vk)
install(EXPORT j2534vkTargets NAMESPACE j2534vk:: DESTINATION ${J2534VK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/pkg/j2534vkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pkg/j2534vkConfig.cmake INSTALL_DESTINATION ${J2534VK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pkg/j2534vkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pkg/j2534vkConfig.cmake
  ${PROJECT_BINARY_DIR}/pkg/j2534vkConfigVersion.cmake DESTINATION ${J2534VK_CMAKE_DIR} COMPONENT dev)

# pkg-config: j2534vk, and j2534vk_lp64 for unsigned-long hosts.
foreach(lib ${J2534VK_LIBRARIES})
  get_target_property(J2534VK_PC_NAME ${lib} EXPORT_NAME)
  set(J2534VK_PC_LIB ${lib})
  configure_file(cmake/pkg/j2534vk.pc.in ${PROJECT_BINARY_DIR}/pkg/${J2534VK_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkg/${J2534VK_PC_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

if(NOT UNIX OR APPLE OR CMAKE_CROSSCOMPILING)
  return()
endif()

# Example host registrations, written by vkpt itself for the installed paths.
set(J2534VK_REG_DIR ${PROJECT_BINARY_DIR}/pkg/passthru)
set(J2534VK_REG_FILES "")
foreach(lib ${J2534VK_LIBRARIES})
  set(flag "")
  set(file ${J2534VK_REG_DIR}/j2534vk.json)
  if(lib MATCHES "_lp64$")
    set(flag --lp64)
    set(file ${J2534VK_REG_DIR}/j2534vk_lp64.json)
  endif()
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${J2534VK_REG_DIR}
    COMMAND vkpt --lib ${CMAKE_INSTALL_FULL_LIBDIR}/lib${lib}.so register ${flag} --print > ${file}
    DEPENDS vkpt VERBATIM)
  list(APPEND J2534VK_REG_FILES ${file})
endforeach()
add_custom_target(j2534vk_registrations ALL DEPENDS ${J2534VK_REG_FILES})
install(FILES ${J2534VK_REG_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/j2534vk/passthru
  COMPONENT runtime)

# gzip -9n of a file into pkg/ (no time stamp, as Debian wants); the output's path in `out`.
function(j2534vk_gzip file name out)
  set(gz ${PROJECT_BINARY_DIR}/pkg/gz/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/pkg/gz
    COMMAND gzip -9nc ${file} > ${gz}
    DEPENDS ${file} VERBATIM)
  set(${out} ${gz} PARENT_SCOPE)
endfunction()

# The tools' man pages and bash completions (whichever share/ holds), the shipped vehicle
# where vci-sim looks for it, and its description.
file(GLOB J2534VK_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/share/man/*.1)
set(J2534VK_GZ_FILES "")
foreach(page ${J2534VK_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  j2534vk_gzip(${page} ${name} gz)
  list(APPEND J2534VK_GZ_FILES ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
file(GLOB J2534VK_COMPLETIONS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/share/bash-completion/*)
install(FILES ${J2534VK_COMPLETIONS}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
install(FILES share/vehicle.json DESTINATION ${CMAKE_INSTALL_DATADIR}/j2534vk COMPONENT tools)
install(FILES docs/virtual-vehicle.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/j2534vk-tools
  COMPONENT tools)

# Each package's copyright and changelog (a native package's changelog.gz).
configure_file(share/debian/changelog.in ${PROJECT_BINARY_DIR}/pkg/changelog @ONLY)
j2534vk_gzip(${PROJECT_BINARY_DIR}/pkg/changelog changelog J2534VK_CHANGELOG_GZ)
list(APPEND J2534VK_GZ_FILES ${J2534VK_CHANGELOG_GZ})
add_custom_target(j2534vk_gz_files ALL DEPENDS ${J2534VK_GZ_FILES})
foreach(entry runtime:libj2534vk${PROJECT_VERSION_MAJOR} dev:libj2534vk-dev tools:j2534vk-tools
              python:python3-j2534vk)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES share/debian/copyright ${J2534VK_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES share/debian/libj2534vk.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME libj2534vk${PROJECT_VERSION_MAJOR} COMPONENT runtime)

# Debian packages: cpack -G DEB in a build configured with CMAKE_INSTALL_PREFIX=/usr.
# Each package's description is its own synopsis line, then its body (lines without leading
# space: CPack indents them). CPACK_PACKAGE_DESCRIPTION_SUMMARY stays unset, since CPack would
# put it before every package's description as the one synopsis of all. The values reach
# cpack verbatim: quotes in a description stay quotes.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME j2534vk)
set(CPACK_PACKAGE_VENDOR "Velkaro")
set(CPACK_PACKAGE_CONTACT "j2534vk maintainers <j2534vk@velkaro.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libj2534vk${PROJECT_VERSION_MAJOR})
# dpkg runs ldconfig when the libraries come or go.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/share/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "J2534 pass-thru library for Velkaro VCIs
The J2534 04.04 shared library (uint32 records) and its build for
hosts whose J2534 integers are unsigned long, with example host
registrations.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libj2534vk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libj2534vk${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the j2534vk pass-thru library
C headers, pkg-config files and the CMake package of the J2534
pass-thru library for Velkaro VCIs.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME j2534vk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# vkpt loads the library at run time, which shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libj2534vk${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "J2534 pass-thru console and simulated VCI
vkpt drives a VCI through the pass-thru library from the shell and
registers the library with hosts; vci-sim is a simulated VCI for host
development without hardware. A Wireshark dissector (Lua) decodes the
VCI's frames and boot-loader packets.")
# The extcap program runs on python3 and takes the J2534 calls from python3-j2534vk.
string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", python3:any")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "python3-j2534vk (= ${PROJECT_VERSION})")
string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION "
An extcap program gives Wireshark a live capture of the vehicle's CAN
bus through the VCI.")
# python3-j2534vk: the Python package (python/), pure Python over the runtime library.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-j2534vk)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3:any, python3-can (>= 4.1), libj2534vk${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python interface to the j2534vk pass-thru library
The J2534 calls as Python objects, and the python-can interface
\"j2534vk\": can.Bus(interface=\"j2534vk\", channel=\"vk0;n...\").")
include(CPack)
