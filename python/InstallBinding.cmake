# Run by `cmake --install` (see CMakeLists.txt): copies the kivolib package
# into the site directory that KIVOLIB_PYTHON searches under the install
# prefix, and records the installed library's path in kivolib/_install.py.
#
# The directory is the first entry of that python3's sys.path below
# PREFIX/lib (Debian: /usr/local/lib/python3.11/dist-packages for
# /usr/local, /usr/lib/python3/dist-packages for /usr); for a prefix the
# interpreter does not search, its own scheme's directory under the prefix
# (PREFIX/lib/python3.X/site-packages), to be put on PYTHONPATH.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
execute_process(
  COMMAND "${KIVOLIB_PYTHON}" -c "
import os, sys, sysconfig
prefix = os.path.abspath(sys.argv[1])
lib = os.path.join(prefix, 'lib') + os.sep
for entry in sys.path:
    if entry.startswith(lib) and os.path.basename(entry) in ('dist-packages', 'site-packages'):
        print(entry)
        break
else:
    print(sysconfig.get_path('purelib', 'posix_prefix', vars={'base': prefix, 'platbase': prefix}))
" "${_prefix}"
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
