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
