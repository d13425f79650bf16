# kelto_library(name SOURCES ... [DEPS ...])
# A static library whose include root is the project root, so headers are
# included as "platform/ptime.h", "h323/q931.h" and so on.
function(kelto_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${K_DEPS})
endfunction()

# kelto_gtest(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [FIXTURES ...])
# One test executable; every test case becomes a ctest test so that
# `ctest -j` runs them in parallel. FIXTURES names CTest fixtures that every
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
  if(K_LABELS)
    list(APPEND properties LABELS "${K_LABELS}")
  endif()
  if(K_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${K_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
