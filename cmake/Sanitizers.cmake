# KIVOLIB_SANITIZE=address,undefined or thread instruments everything we build.
if(KIVOLIB_SANITIZE)
  set(_kivo_san_flags -fsanitize=${KIVOLIB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_kivo_san_flags})
  add_link_options(${_kivo_san_flags})
endif()

# kivo_python_test_env(OUT): the environment tests need that load this
# build's library into the system's Python, which is not instrumented.
# Under AddressSanitizer the runtime must be loaded first (with libcrypt:
# ansible-core imports crypt, and the runtime's crypt() finds nothing to
# stand in for unless libcrypt is already there), and the interpreter's own
# leaks are not ours to report. Under ThreadSanitizer an uninstrumented
# interpreter gives only noise: OUT is then SKIP, and such tests run in the
# other builds.
function(kivo_python_test_env out)
  set(_env "")
  if(KIVOLIB_SANITIZE MATCHES "thread")
    set(_env SKIP)
  elseif(KIVOLIB_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_env "LD_PRELOAD=${_asan_runtime}:libcrypt.so.1" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set(${out} "${_env}" PARENT_SCOPE)
endfunction()

# kivo_asan_suppressions(TARGET): the program reads AddressSanitizer's
# suppressions from fuzz/asan.supp, which says what is let through and why
# (the runtime's copy of a repeated id onto itself), through an
# __asan_default_options of its own.
set(_kivo_source_root ${CMAKE_CURRENT_LIST_DIR}/..)
function(kivo_asan_suppressions target)
  target_sources(${target} PRIVATE ${_kivo_source_root}/fuzz/support/asan_options.cc)
  target_compile_definitions(${target} PRIVATE KIVO_ASAN_SUPPRESSIONS="${_kivo_source_root}/fuzz/asan.supp")
  # gcc's runtime is a shared library: it finds the program's options only
  # among the program's exported symbols.
  target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=__asan_default_options)
endfunction()
