# cmake -DSOURCE_DIR=<project> -P no_reaching_around.cmake
# Fails when an include in our code names a path that climbs with "..": from
# a layer's folder, "../api/boundary.h" (or "protocol/../api/boundary.h",
# through the layer's link into src/) reaches a header its include folders
# keep out of sight.
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "no_reaching_around.cmake needs -DSOURCE_DIR=")
endif()
set(_found "")
foreach(_dir src include emulator cli tests fuzz bench examples)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false
    "${SOURCE_DIR}/${_dir}/*.h" "${SOURCE_DIR}/${_dir}/*.hpp" "${SOURCE_DIR}/${_dir}/*.c"
    "${SOURCE_DIR}/${_dir}/*.cc" "${SOURCE_DIR}/${_dir}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
    foreach(_line IN LISTS _lines)
      file(RELATIVE_PATH _name "${SOURCE_DIR}" "${_file}")
      string(APPEND _found "\n  ${_name}: ${_line}")
    endforeach()
  endforeach()
endforeach()
if(_found)
  message(FATAL_ERROR "includes that climb out of their folder with \"..\" (name the header from an include folder instead):${_found}")
endif()
