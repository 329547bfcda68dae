# qv_test(NAME SOURCES... LIBS ...): a GoogleTest program. Natively every test case is its own
# ctest test; under Wine each program is one ctest test (starting a Windows process per case
# would cost more than the tests), run through cmake/wine-run.sh.
include(GoogleTest)
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
