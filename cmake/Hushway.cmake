# hushway_library(NAME name [DEPS targets...])
#
# One folder is one library. Every .cc in the folder goes into the static library
# hushway_<name>, except tests (*_test.cc: one GoogleTest executable per folder, registered
# with ctest test by test and once as a whole, "<name>_tests.whole"), benchmarks (*_bench.cc: one executable each, run on demand) and fuzz targets
# (*_fuzz.cc: libFuzzer executables, built with HUSHWAY_FUZZ under clang). Files ending in
# _posix.cc or _linux.cc are Linux-only, files ending in _win.cc Windows-only. A main.cc is
# left out of the library: the folder's own CMakeLists.txt builds it into a program.
include(GoogleTest)

function(hushway_platform_filter out)
  set(kept)
  foreach(f IN LISTS ARGN)
    if(WIN32 AND f MATCHES "_(posix|linux)(_test)?\\.cc$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win(_test)?\\.cc$")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(hushway_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  hushway_platform_filter(all_sources ${all_sources})
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_(test|bench|fuzz)|/main)\\.cc$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cc$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cc$")
  set(fuzz_sources ${all_sources})
  list(FILTER fuzz_sources INCLUDE REGEX "_fuzz\\.cc$")

  set(target hushway_${ARG_NAME})
  add_library(${target} STATIC ${lib_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})

  if(test_sources)
    add_executable(${ARG_NAME}_tests ${test_sources})
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${ARG_NAME})
    # Once more as one run of the whole program: a test that passes alone can still depend on
    # what an earlier test of the same process left behind (a process-wide value, say).
    add_test(NAME ${ARG_NAME}_tests.whole COMMAND ${ARG_NAME}_tests)
    set_tests_properties(${ARG_NAME}_tests.whole PROPERTIES LABELS "${ARG_NAME};whole"
                         TIMEOUT 900)
  endif()

  if(NOT CMAKE_CROSSCOMPILING)
    find_package(benchmark QUIET)
    foreach(src IN LISTS bench_sources)
      get_filename_component(stem ${src} NAME_WE)
      if(benchmark_FOUND)
        add_executable(${stem} ${src})
        target_link_libraries(${stem} PRIVATE ${target} ${ARG_TEST_DEPS} benchmark::benchmark)
      endif()
    endforeach()
  endif()

  if(HUSHWAY_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${stem} PRIVATE ${target})
    endforeach()
  endif()
endfunction()
