# Warnings on everywhere in our own code; errors in CI.
add_library(kivo_warnings INTERFACE)
target_compile_options(kivo_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wcast-qual -Wundef)
if(KIVOLIB_WERROR)
  target_compile_options(kivo_warnings INTERFACE -Werror)
endif()
