# vantrel_test(NAME LABEL label SOURCES a.cc b.cc LIBS x y)
# One GoogleTest binary per component and tier; every test case becomes a CTest
# test carrying the tier label (unit, integration, fuse).
function(vantrel_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # What the tests of an optimised build check is the libraries and programs,
  # built at the build type's level. The tests' own sources, half of the
  # build, are built at -O1: about a tenth less compile time than -O2 (measured
  # on a clean build), and as quick for what a test does.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} SKIP_RETURN_CODE 77
    DISCOVERY_TIMEOUT 60)
endfunction()

# vantrel_bench(NAME SOURCES a.cc LIBS x y): a Google Benchmark binary under bench/.
function(vantrel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
