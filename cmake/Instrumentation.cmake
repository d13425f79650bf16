# Instrumented builds, each in a build tree of its own (see docs/architecture.md,
# "Fuzzing and sanitizers"):
#   KELTO_SANITIZE=address,undefined  the whole suite under ASan and UBSan (make sanitize)
#   KELTO_SANITIZE=thread             the whole suite under TSan (make sanitize)
#   KELTO_FUZZING=ON                  clang with libFuzzer, ASan and UBSan: only the fuzz
#                                     targets are built (the main build makes this tree
#                                     itself, in build/fuzz, when clang is present)
set(KELTO_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread")
option(KELTO_FUZZING "Build the libFuzzer targets (clang only)" OFF)

if(KELTO_SANITIZE AND KELTO_FUZZING)
  message(FATAL_ERROR "KELTO_SANITIZE and KELTO_FUZZING are separate build trees")
endif()

if(KELTO_SANITIZE)
  # Frame pointers keep the reports' stacks whole. A UBSan finding is reported
  # and the test goes on, so that one run lists every finding; the run fails on
  # the reports (scripts/sanitize.sh). The debug level is the build type's:
  # scripts/sanitize.sh asks for line tables only, which is all a report needs,
  # and a later -g here would undo it (full debug info makes the tree several
  # times larger).
  add_compile_options(-fsanitize=${KELTO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELTO_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees the sanitizers' checks and warns of "uninitialized"
    # values in correct code (libstdc++'s regex among others).
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(KELTO_FUZZING)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELTO_FUZZING needs clang (libFuzzer)")
  endif()
  # Every library the targets link is instrumented for coverage; a UBSan
  # finding is a crash the fuzzer keeps as an artifact.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
