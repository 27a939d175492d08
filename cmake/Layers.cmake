# The library's layers, each its own target, so that the build itself keeps
# every dependency pointing down:
#
#   base < platform < transport < protocol < storage, groups < api
#
# kivo_layer(<name> [PUBLIC <dep>...] [PRIVATE <dep>...])
#   Called from src/<name>/CMakeLists.txt; makes the OBJECT library
#   kivo_<name>, to which that file then adds its sources. PUBLIC names what
#   the layer's headers include (a layer or a package), PRIVATE what only its
#   sources include. base is below every layer: each links it PRIVATE
#   without saying so, and PUBLIC where its headers use it.
#
# Why a layer cannot include upward: its include folder is not src/ (which
# would show every header) but ${PROJECT_BINARY_DIR}/layers/<name>, holding
# one symbolic link <name> -> src/<name>. "<name>/file.h" keeps its spelling,
# and a target sees its own folder and those of the layers it links, nothing
# else: "api/boundary.h" in protocol stops the compiler with "No such file".
# What the compiler cannot stop, an include path that climbs with "..", the
# test layering.no_reaching_around refuses (tests/layering).
#
# Every layer is recorded in the global property KIVO_LAYERS (lowest first),
# from which src/CMakeLists.txt makes libkivolib.so and kivo_internal out of
# the same objects.
function(kivo_layer name)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivo_layer(${name}): unexpected ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/src/${name}")
    message(FATAL_ERROR "kivo_layer(${name}) belongs in src/${name}/CMakeLists.txt")
  endif()

  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)

  set(target kivo_${name})
  add_library(${target} OBJECT)
  # Linking a layer is for its headers and usage requirements: compiling
  # protocol need not wait for transport's objects.
  set_target_properties(${target} PROPERTIES OPTIMIZE_DEPENDENCIES ON)
  target_include_directories(${target} PUBLIC ${root})
  if(NOT name STREQUAL "base")
    list(APPEND L_PRIVATE kivo_base)
  endif()
  target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} kivo_warnings)
  set_property(GLOBAL APPEND PROPERTY KIVO_LAYERS ${target})
endfunction()
