# Build rules shared by every module, test and benchmark.

# Exact IEEE float arithmetic: no fast-math, no fused multiply-add contraction, so that the
# signal path gives the same bits on every build.
add_compile_options(-Wall -Wextra -Werror -ffp-contract=off -fno-fast-math)
# g++ 12 reports a false -Wmismatched-new-delete on coroutine frames with many locals.
add_compile_options(-Wno-mismatched-new-delete)

# Sanitizer trees only run tests: line tables (-g1, which overrides -g) give their reports
# file and line at half the compile time of full debug information.
if(NOT LUMARELLE_SANITIZE STREQUAL "")
  add_compile_options(-g1)
endif()
if(LUMARELLE_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMARELLE_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT LUMARELLE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMARELLE_SANITIZE must be asan, tsan or empty")
endif()

# lumarelle_module(<name> [SOURCES ...] [DEPS ...] [INTERFACE_ONLY] [NOT_CORE])
# Defines the library lumarelle_<name> with src/ on its include path. Modules are part of
# lumarelle_core unless NOT_CORE (the window shell).
function(lumarelle_module name)
  cmake_parse_arguments(M "INTERFACE_ONLY;NOT_CORE" "" "SOURCES;DEPS" ${ARGN})
  set(target lumarelle_${name})
  if(M_INTERFACE_ONLY)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  else()
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC lumarelle_common ${M_DEPS})
  endif()
  if(NOT M_NOT_CORE)
    set_property(GLOBAL APPEND PROPERTY LUMARELLE_CORE_MODULES ${target})
  endif()
endfunction()

# lumarelle_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK ...])
# A GoogleTest executable test_<name>; every test case is registered with CTest and carries
# the labels (e.g. "unit": fast, no services; "pulse": needs the sound server; "webkit":
# needs a display; "reliability": the long fault-injection suite).
function(lumarelle_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    LUMARELLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LUMARELLE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests keeps only the first element of a list-valued property, so labels and
  # resource locks are set on the discovered tests by an include file of their own.
  set(props "LABELS \"${T_LABELS}\"")
  if(T_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake)
  # Per label, the test executables that carry it: target tests_<label> builds only those (a
  # sanitizer tree that runs one label needs nothing else).
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY LUMARELLE_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY LUMARELLE_TESTS_${label} ${target})
  endforeach()
endfunction()
