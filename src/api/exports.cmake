# Reads exports.def, the one list of exported functions, and writes the lists the
# ELF and Mach-O linkers take. Used by the build and by tests/support/check_exports.cmake.

# Sets <names_var> and <ordinals_var> to the .def's names and their ordinals, in file order.
function(j2534vk_read_exports def names_var ordinals_var)
  file(STRINGS ${def} lines)
  set(names "")
  set(ordinals "")
  set(in_exports OFF)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ";.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    elseif(line STREQUAL "EXPORTS")
      set(in_exports ON)
    elseif(NOT in_exports)
      continue()
    elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)$")
      list(APPEND names ${CMAKE_MATCH_1})
      list(APPEND ordinals ${CMAKE_MATCH_2})
    else()
      message(FATAL_ERROR "${def}: cannot read export line '${line}'")
    endif()
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${ordinals_var} ${ordinals} PARENT_SCOPE)
endfunction()

# Writes <dir>/exports.map (GNU ld / lld version script) and <dir>/exports.exp
# (macOS -exported_symbols_list) from the .def; files are rewritten only on change.
function(j2534vk_write_export_lists def dir)
  j2534vk_read_exports(${def} names ordinals)
  list(JOIN names ";\n    " map_body)
  list(TRANSFORM names PREPEND "_" OUTPUT_VARIABLE mach_names)
  list(JOIN mach_names "\n" exp_body)
  file(CONFIGURE OUTPUT ${dir}/exports.map @ONLY
    CONTENT "{\n  global:\n    ${map_body};\n  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${dir}/exports.exp @ONLY CONTENT "${exp_body}\n")
endfunction()
