# Helpers shared by every module's CMakeLists.txt.
#
#   qm_module(NAME SOURCES a.cc ... DEPS qm_base ...)      library qm_NAME
#   qm_test(NAME SOURCES a_test.cc ... DEPS qm_NAME ...)   test executable NAME_test, run by ctest
#     [LINUX_ONLY] [LINUX_SOURCES b_test.cc ...] [LINUX_DEPS qm_fakeportal ...] [TIMEOUT s] [LABELS l]
#
# The stand-in host and the fixtures and peers of testing/ exist on Linux only. A test source that
# needs them is named under LINUX_SOURCES (and the libraries it needs under LINUX_DEPS); a test
# executable that is all such sources is LINUX_ONLY. The Windows build leaves those out and runs
# the rest on the real seam (under Wine when cross-compiling); on Linux every test also links the
# stand-in test host (qm_testhost).
#
# Every target sees the repository root and the generated headers on its include path, so
# includes read "base/error.h", "platform/win/files.h", "buildconfig.h".

function(qm_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${A_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qm_${name} PUBLIC ${A_DEPS})
endfunction()

function(qm_test name)
  cmake_parse_arguments(A "LINUX_ONLY" "TIMEOUT" "SOURCES;LINUX_SOURCES;DEPS;LINUX_DEPS;LABELS" ${ARGN})
  if(WIN32)
    if(A_LINUX_ONLY)
      return()
    endif()
  else()
    list(APPEND A_SOURCES ${A_LINUX_SOURCES})
    list(APPEND A_DEPS ${A_LINUX_DEPS} qm_testhost)
  endif()
  if(NOT A_SOURCES)
    message(FATAL_ERROR "qm_test(${name}): no test sources for this platform (a test that runs on Linux only is LINUX_ONLY)")
  endif()
  add_executable(${name}_test ${A_SOURCES})
  # Test code is checked, not timed: compiled at -O1 with line tables only, it builds in about
  # half the time (the modules under test keep the build type's flags).
  target_compile_options(${name}_test PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1> $<$<CONFIG:Release>:-O1>)
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name}_test)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QM_SOURCE_DIR=${CMAKE_SOURCE_DIR};QM_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
