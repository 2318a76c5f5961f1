# TAVRO_SANITIZE: builds every target of this project with the listed
# sanitizers, for the test builds of CI ("address,undefined" or "thread";
# the presets asan, tsan and fuzz set it). The flags are directory options of
# this project's top directory, so every target defined after this file is
# included, in any subdirectory, gets them, and nothing leaks into a project
# that includes this one. Include it before the first target. Any report is
# fatal: undefined behaviour does not recover.
#
# The presets build with GCC: clang links its sanitizer runtimes statically,
# and a program built so hangs at start under libfaketime (the runtime's
# first allocation reads the clock, and libfaketime's set-up allocates
# again), while GCC's are shared libraries. The fuzz targets, which need
# clang, never run under libfaketime. The clock tests time a sanitized host
# to the accelerated second: at twenty times speed, run apart from the rest,
# it keeps a margin that sixty times does not leave it.
set(TAVRO_SANITIZE "" CACHE STRING
  "Sanitizers for every target: empty, address,undefined or thread")

if(NOT TAVRO_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${TAVRO_SANITIZE} -fno-omit-frame-pointer)
  if(TAVRO_SANITIZE MATCHES "undefined")
    # The vptr check probes memory through a pipe, so in the tests that use
    # up every file descriptor on purpose it reports valid objects as bad.
    # The project has no class hierarchy of its own for it to check.
    add_compile_options(-fno-sanitize-recover=all -fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${TAVRO_SANITIZE})
endif()
