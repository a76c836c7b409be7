# varpi_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...])
#
# Labels in use (test.sh picks the builds' tests by them):
#   unit    - codec, engine, transform and writer tests; also run in the sanitizer build
#   app     - the driver's own unit tests; also run in the sanitizer build
#   cli     - end-to-end tests of the binary (release build)
#   smoke   - end-to-end runs that are also run in the sanitizer build
#   threads - multi-threaded tests that are also run in the thread-sanitizer build
#   fuzz    - bounded fuzzing runs (clang build only)
function(varpi_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    VARPI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARPI_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# varpi_add_pytest(NAME name SCRIPT file [LABELS ...] [ENV ...])
# Runs a Python unittest script with the system interpreter (which has Pillow).
function(varpi_add_pytest)
  cmake_parse_arguments(T "" "NAME;SCRIPT" "LABELS;ENV" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND /usr/bin/python3 ${T_SCRIPT})
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "VARPI_BIN=$<TARGET_FILE:varpi>;VARPI_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
