# Helpers shared by every package's CMakeLists.txt.
#
#   qx_library(<pkg> SRCS a.cc b.cc DEPS qx_rt qx_log ... [LIBS external...])
#     defines target qx_<pkg>; headers are included as "pkg/dir/file.h" from src/.
#   qx_test(<name> SRCS x_test.cc DEPS qx_<pkg> ... [LABELS concurrency] [TIMEOUT s] [NO_MAIN] [SERIAL])
#     defines a GoogleTest binary registered as one ctest test. SERIAL runs it
#     alone: for tests that measure time on the wall clock (pacing, profile
#     intervals), which a loaded machine would make miss.
#   qx_benchmark(<name> SRCS x_bench.cc DEPS ...)

function(qx_library pkg)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;LIBS" ${ARGN})
  set(target qx_${pkg})
  if(A_SRCS)
    add_library(${target} STATIC ${A_SRCS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${A_DEPS} ${A_LIBS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${A_DEPS} ${A_LIBS} Threads::Threads)
  endif()
endfunction()

function(qx_test name)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN;SERIAL" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qx_testbed GTest::gtest GTest::gmock)
  if(NOT A_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

function(qx_benchmark name)
  if(NOT QX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

#   qx_fuzz(<name> SRCS x_fuzz.cc DEPS ...)
#     a libFuzzer target (LLVMFuzzerTestOneInput), built only in the clang
#     fuzz configuration (-DQX_FUZZ=ON) that scripts/test runs for a bounded time.
set_property(GLOBAL PROPERTY QX_FUZZ_TARGETS "")
function(qx_fuzz name)
  if(NOT QX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS} -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QX_FUZZ_TARGETS ${name})
endfunction()

#   qx_strict_fp(<target>...)
#     floating point evaluated exactly as written, one rounding per operation,
#     so that results are the same bits on every machine and build.
function(qx_strict_fp)
  foreach(t IN LISTS ARGN)
    target_compile_options(${t} PRIVATE -ffp-contract=off -fno-fast-math)
  endforeach()
endfunction()
