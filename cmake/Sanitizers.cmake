# KIVOLIB_SANITIZE=address,undefined or thread instruments everything we build.
if(KIVOLIB_SANITIZE)
  set(_kivo_san_flags -fsanitize=${KIVOLIB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_kivo_san_flags})
  add_link_options(${_kivo_san_flags})
endif()
