# Layers. Each top-level folder of the product (platform, log, database,
# h323, call, ivr, server) is a layer. A library of a layer makes public only
# an include root that holds a link to its own folder, so headers are still
# included as "platform/ptime.h" or "h323/signalling/q931.h", but a file sees
# only the folders of its own layer and of the libraries it links: an include
# of a layer above it is not found and fails the build (tests/layers proves
# it). The libraries inside h323/ are kept apart the same way, each with a
# root of its own headers only (OWN_HEADERS below). Tests and benchmarks may
# include any layer: their libraries use the project root.

# out := the include root of layer (created at configure time).
function(kelto_layer_root layer out)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  # Made afresh at every configure, so that a moved source tree is followed.
  file(REMOVE ${root}/${layer})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# out := an include root, build/layers/<name>/, that holds a link to each of
# the headers (paths from the project root) and nothing else: what includes
# through it finds those headers and no other file of their folders.
function(kelto_header_root name out)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  # Made afresh at every configure: a header that left the list is gone.
  file(REMOVE_RECURSE ${root})
  foreach(header ${ARGN})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# kelto_library(name SOURCES ... [OWN_HEADERS] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of the layer whose folder holds the calling CMakeLists.txt.
# DEPS are public (what links this library sees them too); PRIVATE_DEPS are
# for its own sources, so that a library whose headers do not show a layer
# does not pass that layer on to what links it. With OWN_HEADERS the include
# root, build/layers/<name>/, holds the headers among SOURCES instead of the
# layer's folder: for the libraries of h323/, which share its folder (and
# the core's files lie in the folders of signalling/, h245/ and ras/).
# In a sanitizer tree the libraries are shared: an instrumented test program
# holding its own copy of the stack weighs some 350 MB, and there are dozens.
function(kelto_library name)
  cmake_parse_arguments(K "OWN_HEADERS" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(KELTO_SANITIZE)
    add_library(${name} SHARED ${K_SOURCES})
  else()
    add_library(${name} STATIC ${K_SOURCES})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${folder}")
  if(layer STREQUAL "tests" OR layer STREQUAL "bench")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  elseif(K_OWN_HEADERS)
    set(headers "")
    foreach(source ${K_SOURCES})
      if(source MATCHES "\\.h$")
        if(NOT IS_ABSOLUTE ${source})
          set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        endif()
        file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR} ${source})
        list(APPEND headers ${header})
      endif()
    endforeach()
    kelto_header_root(${name} root ${headers})
    target_include_directories(${name} PUBLIC ${root})
  else()
    kelto_layer_root(${layer} root)
    target_include_directories(${name} PUBLIC ${root})
  endif()
  target_link_libraries(${name} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})
  # Generated sources (a folder named gen/) are not ours to fix: their
  # warnings are shown but never fail the build, and the parameters every
  # generated function takes, used or not, are not warned about.
  foreach(source ${K_SOURCES})
    if(source MATCHES "(^|/)gen/")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-Wno-error;-Wno-unused-parameter")
    endif()
  endforeach()
endfunction()

# kelto_gtest(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [FIXTURES ...])
# One test executable; every test case becomes a ctest test so that
# `ctest -j` runs them in parallel. LABELS are ctest labels of every case
# (`ctest -L`): among them `threads` (the threads of a call, of its clean-up
# and of the server meet: CI runs these under TSan) and `parsers` (what reads
# the network or a file). FIXTURES names CTest fixtures that every
# case requires (e.g. kelto_db: the test databases, see docs/architecture.md).
function(kelto_gtest name)
  cmake_parse_arguments(K "" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  add_executable(${name} ${K_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELTO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELTO_PROG_DIR="${KELTO_PROG_DIR}")
  set(properties TIMEOUT ${K_TIMEOUT})
  if(K_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${K_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  # The labels go on the discovered tests from a file of their own that ctest
  # reads after the discovered list: a property of several values (LABELS
  # call threads) does not survive gtest_discover_tests's PROPERTIES.
  if(K_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${K_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  # Each label is also a build target, kelto_tests_<label>, that builds the
  # label's test programs (and what they start): a tree that runs only some
  # labels builds only those (scripts/sanitize.sh --labels).
  foreach(label ${K_LABELS})
    if(NOT TARGET kelto_tests_${label})
      add_custom_target(kelto_tests_${label})
    endif()
    add_dependencies(kelto_tests_${label} ${name})
  endforeach()
endfunction()
