# SPDX-License-Identifier: MIT
# Warnings on and clean; -Werror when OSTREL_WERROR is set (CI sets it).
set(OSTREL_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wconversion -Wno-sign-conversion)
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNING_FLAGS -Werror)
endif()

# Sanitizer flags for the "asan" flavour of the module and the C++ tests.
set(OSTREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
