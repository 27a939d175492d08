# Run by `cmake --install` (see CMakeLists.txt): copies the kivolib package
# into the site directory that KIVOLIB_PYTHON searches under the install
# prefix, and records the installed library's path in kivolib/_install.py.
#
# site_dir.py says which directory that is.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
execute_process(
  COMMAND "${KIVOLIB_PYTHON}" "${KIVOLIB_BINDING_SOURCE}/../site_dir.py" "${_prefix}"
  OUTPUT_VARIABLE _site OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR _site STREQUAL "")
  message(FATAL_ERROR "cannot tell where ${KIVOLIB_PYTHON} finds packages under ${_prefix}")
endif()

file(GLOB _modules "${KIVOLIB_BINDING_SOURCE}/*.py")
list(FILTER _modules EXCLUDE REGEX "/_install\\.py$")
file(INSTALL ${_modules} "${KIVOLIB_BINDING_SOURCE}/py.typed" DESTINATION "${_site}/kivolib")

# _install.py is made in the build tree and installed like the rest, so
# DESTDIR staging works; it names the library where it will finally be.
set(_record "${KIVOLIB_BINDING_BUILD}/kivolib_install.py")
file(WRITE "${_record}"
  "# Written by cmake --install: the library this installation of kivolib loads.\n"
  "LIBRARY = \"${KIVOLIB_LIBRARY_FILE}\"\n")
file(INSTALL "${_record}" DESTINATION "${_site}/kivolib" RENAME _install.py)
message(STATUS "kivolib Python binding: ${_site}/kivolib")
