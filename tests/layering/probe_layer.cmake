# cmake -DBUILD_DIR=... -DLAYER=... -DBELOW_TARGET=... -DABOVE_TARGET=...
#       -DABOVE_HEADER=... -DSOURCE_DIR=<src> -P probe_layer.cmake
# Passes when the probe with a header below the layer builds and the probe
# with a header above it fails for this reason only: the compiler did not
# find that header at the probe's own include.
foreach(_var BUILD_DIR LAYER BELOW_TARGET ABOVE_TARGET ABOVE_HEADER SOURCE_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "probe_layer.cmake needs -D${_var}=")
  endif()
endforeach()

# A header that does not exist would fail to build for any layer.
if(NOT EXISTS "${SOURCE_DIR}/${ABOVE_HEADER}")
  message(FATAL_ERROR "${ABOVE_HEADER} is not in ${SOURCE_DIR}: the probe would prove nothing")
endif()

function(build_probe target out_rc out_log)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

build_probe(${BELOW_TARGET} rc log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LAYER}: the probe with a header it may include does not build:\n${log}")
endif()

build_probe(${ABOVE_TARGET} rc log)
if(rc EQUAL 0)
  message(FATAL_ERROR "${LAYER}: an include of ${ABOVE_HEADER} builds; the layer can see above itself")
endif()
# gcc: "<probe>.cc:2:10: fatal error: api/boundary.h: No such file or directory"
# clang: "<probe>.cc:2:10: fatal error: 'api/boundary.h' file not found"
string(REGEX REPLACE "([.+])" "\\\\\\1" _header "${ABOVE_HEADER}")
if(NOT log MATCHES "${ABOVE_TARGET}\\.cc:[0-9]+:[0-9]+: fatal error: (${_header}: No such file or directory|'${_header}' file not found)")
  message(FATAL_ERROR "${LAYER}: the probe with ${ABOVE_HEADER} failed, but not for that header's absence:\n${log}")
endif()
string(REGEX MATCH "[^\n]*fatal error: [^\n]*" _error "${log}")
message(STATUS "${LAYER} cannot include ${ABOVE_HEADER}: ${_error}")
