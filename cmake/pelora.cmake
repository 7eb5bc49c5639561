# pelora_package(<name> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
#
# One static library per package, named pelora_<name>, with the repository
# root on its include path so that headers are included as
# "internal/<pkg>/<pkg>.h". Tests beside the code become one test program per
# package (pelora_<name>_test), registered with CTest under the package name.
function(pelora_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib pelora_${name})
  add_library(${lib} STATIC ${P_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${P_DEPS})
  target_compile_options(${lib} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(PELORA_TESTS AND P_TESTS)
    add_executable(${lib}_test ${P_TESTS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${lib}_test PRIVATE -Wall -Wno-unused-parameter)
    add_test(NAME ${name} COMMAND ${lib}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "PELORA_BIN_DIR=${PROJECT_BINARY_DIR}/bin")
  endif()
endfunction()

# Programs land in build/bin so that tests can start them by path.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
