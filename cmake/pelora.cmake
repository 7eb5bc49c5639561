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
    list(TRANSFORM P_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    foreach(t ${P_TESTS})
      if(NOT EXISTS ${t})
        if(PELORA_DEV_LAX)
          message(WARNING "test source ${t} is missing; ${name} tests skipped")
          return()
        endif()
        message(FATAL_ERROR "test source ${t} is missing")
      endif()
    endforeach()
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

# pelora_embed(<out_var> NAMESPACE <ns> FILES <files...>): generates a .cpp
# with the files' bytes (see embed.cmake) and puts its path in <out_var>.
function(pelora_embed out_var)
  cmake_parse_arguments(E "" "NAMESPACE;NAME" "FILES" ${ARGN})
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${cpp} -DNAMESPACE=${E_NAMESPACE} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()
