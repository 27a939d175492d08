# What `cmake --install` puts in place: the shared library (with its SONAME
# links) and the SOAP serializer library it needs, the public header, the
# kivo tool and the kivo-device emulator, a pkg-config file, a CMake package
# (find_package(kivolib) -> kivolib::kivolib), man pages, the bash
# completion and the user documentation.
include(CMakePackageConfigHelpers)

set(KIVOLIB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivolib)

# Installed programs find the installed libraries relative to themselves, so
# the installation works under any prefix and can be moved.
file(RELATIVE_PATH _kivo_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(kivo PROPERTIES INSTALL_RPATH "$ORIGIN/${_kivo_bin_to_lib}")
set_target_properties(kivolib PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS kivolib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Needed at run time only: no development link.
install(TARGETS kivolib_soapenv
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/include/kivolib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS kivo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# kivo's TOML reader, loaded by kivo alone (cli/config_reader.h).
install(TARGETS kivo_config_reader LIBRARY DESTINATION ${KIVO_CONFIG_READER_DIR})
# kivo-device installs itself (emulator/CMakeLists.txt); it needs the same RPATH.
if(TARGET kivo-device)
  set_target_properties(kivo-device PROPERTIES INSTALL_RPATH "$ORIGIN/${_kivo_bin_to_lib}")
endif()

# pkg-config
file(RELATIVE_PATH KIVOLIB_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KIVOLIB_PC_PREFIX_FROM_PCDIR "${KIVOLIB_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kivolib.pc.in ${PROJECT_BINARY_DIR}/kivolib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kivolib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package: the imported target is declared by hand (not exported),
# because the library's private dependencies are none of a user's business.
set(KIVOLIB_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}kivolib${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivolibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivolibConfig.cmake
  INSTALL_DESTINATION ${KIVOLIB_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivolibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivolibConfig.cmake ${PROJECT_BINARY_DIR}/kivolibConfigVersion.cmake
  DESTINATION ${KIVOLIB_INSTALL_CMAKEDIR})

# Manual pages, completion, documentation and the C example.
foreach(_page kivo.1 kivo-device.1)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${_page})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# Section 3: kivolib(3), one page per family of functions, and for every
# other function a one-line ".so" page that leads to its family's page, so
# that "man KIVOLIB_ReadBlock" works.
file(GLOB _kivo_man3_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.3)
install(FILES ${_kivo_man3_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/kivo.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kivo)
foreach(_doc getting-started.md result-codes.md emulator.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${_doc})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${_doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/examples/register_and_query.c)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/register_and_query.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
