# Helpers shared by every module's CMakeLists.txt.
#
#   qm_module(NAME SOURCES a.cc ... DEPS qm_base ...)      library qm_NAME
#   qm_test(NAME SOURCES a_test.cc ... DEPS qm_NAME ...)   test executable NAME_test, run by ctest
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
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(WIN32)
    # The stand-in host and the fixtures and peers of testing/ are Linux-only: the Windows build
    # leaves out the test files that use them and runs the rest on the real seam (under Wine when
    # cross-compiling).
    set(_kept)
    foreach(_s IN LISTS A_SOURCES)
      set(_standin)
      get_filename_component(_f ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(EXISTS ${_f})
        file(STRINGS ${_f} _standin REGEX "include \"(testing|platform/standin)/")
      endif()
      if(NOT _standin)
        list(APPEND _kept ${_s})
      endif()
    endforeach()
    if(NOT _kept)
      # Nothing to run here; the name stays a target for what refers to it.
      add_custom_target(${name}_test)
      return()
    endif()
    set(A_SOURCES ${_kept})
  endif()
  add_executable(${name}_test ${A_SOURCES})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(WIN32)
    # Libraries of testing/ do not exist here; a test that needs one fails to link and stays out
    # of the Wine run.
    set(_deps)
    foreach(_d IN LISTS A_DEPS)
      list(APPEND _deps $<TARGET_NAME_IF_EXISTS:${_d}>)
    endforeach()
    target_link_libraries(${name}_test PRIVATE ${_deps} GTest::gtest GTest::gtest_main)
  else()
    target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main qm_testhost)
  endif()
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
