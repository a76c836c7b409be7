# varpi_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...])
#
# Labels in use (test.sh picks the builds' tests by them). The release build
# runs every test, in full; the labels add the other builds:
#   unit    - codec, engine, transform and writer tests; also run in the sanitizer build
#   app     - the driver's own unit tests; also run in the sanitizer build
#   cli     - end-to-end tests of the binary (release build)
#   smoke   - end-to-end runs that are also run in the sanitizer build
#   threads - multi-threaded tests that are also run in the thread-sanitizer
#             build (a GoogleTest program with this label joins the target
#             varpi_thread_tests, which that build builds)
#   fuzz    - bounded fuzzing runs (clang build only)
# A test without unit, app, smoke or threads runs in the release build only.
#
# The sanitizer builds run with VARPI_TEST_SUBSET=1 in the environment
# (test.sh): a test whose long table of cases is what makes it slow there
# runs a representative part of the table then (tests/support/test_subset.h,
# tests/cli/subset.py), and every case in the release build.
#
# A test program that skips any of its cases shows as skipped, not passed, in
# CTest's summary (cmake/skip_status.sh).

# The sample images the tests read: the PNG test suite (in pngsuite/) and the
# photographs beside it, from the Debian package libsixel-examples, which the
# set-up installs. The unit tests see both folders as the compile definitions
# VARPI_TEST_IMAGES and VARPI_PNGSUITE (set in tests/CMakeLists.txt), the
# Python tests as the environment variables of the same names. A test build
# without them is refused here rather than left to skip or to pass on no files.
set(VARPI_TEST_IMAGES "/usr/share/doc/libsixel-examples/examples/images" CACHE PATH
    "Sample images for the tests: the PNG test suite in pngsuite/ and photographs (package libsixel-examples)")
set(VARPI_PNGSUITE "${VARPI_TEST_IMAGES}/pngsuite")
if((VARPI_TESTS OR VARPI_FUZZ) AND NOT IS_DIRECTORY "${VARPI_PNGSUITE}")
  message(FATAL_ERROR "The PNG test suite is not in ${VARPI_PNGSUITE}: install the package libsixel-examples "
                      "(scripts/setup.sh lists it) or point VARPI_TEST_IMAGES at a copy of its images folder")
endif()
set(varpi_skip_status ${CMAKE_CURRENT_LIST_DIR}/skip_status.sh)
function(varpi_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    VARPI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARPI_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME ${T_NAME} COMMAND ${varpi_skip_status} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # The sanitizer builds compile the test program's own sources without
  # optimisation (a later -O wins): as instrumented as before, nothing
  # optimised away, in a third of the compile time of -O2 with the
  # sanitizers; the tests spend their time in the code under test, in the
  # libraries, which keeps the build type's optimisation.
  if(VARPI_SANITIZE OR VARPI_TSAN)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET varpi_thread_tests)
      add_custom_target(varpi_thread_tests)
    endif()
    add_dependencies(varpi_thread_tests ${T_NAME})
  endif()
endfunction()

# varpi_add_pytest(NAME name SCRIPT file [LABELS ...] [ENV ...])
# Runs a Python unittest script with the system interpreter (which has Pillow).
function(varpi_add_pytest)
  cmake_parse_arguments(T "" "NAME;SCRIPT" "LABELS;ENV" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${varpi_skip_status} /usr/bin/python3 ${T_SCRIPT})
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77
    ENVIRONMENT "VARPI_BIN=$<TARGET_FILE:varpi>;VARPI_SOURCE_DIR=${PROJECT_SOURCE_DIR};VARPI_TEST_IMAGES=${VARPI_TEST_IMAGES};VARPI_PNGSUITE=${VARPI_PNGSUITE};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
