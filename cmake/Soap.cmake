# kivo_soapcpp2(<out-var> <prefix-namespace> <mode-flag> <description>)
# Also defines the target <prefix-namespace>_generate.
# Runs soapcpp2 on a service description at build time, never checking the
# generated code in. The generated C++ lives in its own namespace so that the
# client (library) and server (emulator) halves can share one process.
function(kivo_soapcpp2 out_var ns mode description)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/soap_${ns})
  set(outputs ${dir}/${ns}C.cpp ${dir}/${ns}H.h ${dir}/${ns}Stub.h)
  if(mode STREQUAL "-C")
    list(APPEND outputs ${dir}/${ns}Client.cpp)
  elseif(mode STREQUAL "-S")
    list(APPEND outputs ${dir}/${ns}Server.cpp)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${SOAPCPP2} ${mode} -q${ns} -x -L -w -d ${dir} ${description}
    DEPENDS ${description}
    COMMENT "soapcpp2 ${mode} ${ns}"
    VERBATIM)
  # Custom-command outputs are only buildable from their own directory; the
  # target lets consumers elsewhere depend on them.
  add_custom_target(${ns}_generate DEPENDS ${outputs})
  set(${out_var} ${outputs} PARENT_SCOPE)
  set(${out_var}_DIR ${dir} PARENT_SCOPE)
endfunction()
