# One helper per kind of target, so every library, test and fuzzer is built alike.

# zarn_library(NAME SOURCES ... DEPS ...): a static library for one subsystem folder.
function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zarn_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# zarn_test(NAME SOURCES ... DEPS ... [LABELS ...]): one gtest binary registered with CTest.
function(zarn_test name)
  if(NOT ZARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock zarn_warnings)
  target_compile_definitions(${name} PRIVATE
    ZARN_BINARY_DIR="${PROJECT_BINARY_DIR}" ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# zarn_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target; its corpus is fuzz/NAME.
function(zarn_fuzzer name)
  if(NOT ZARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZARN_FUZZERS ${name})
endfunction()
