# Build helpers shared by every folder.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
# Every target compiles with -pthread: some packages (RE2) add it to their
# users, and the shared precompiled header must see the same flags.
add_compile_options(-pthread)
add_link_options(-pthread)
# One section per function and object, so that the shared library's link
# drops what no export reaches (a unity object otherwise comes whole): less
# code to page in, which is most of what a started service adds to RSS.
add_compile_options(-ffunction-sections -fdata-sections)
# Unity builds (scripts/test.sh uses them) put several files of a target in
# one translation unit; g++ then warns about coroutine frames of functions in
# anonymous namespaces, which is harmless there.
if(CMAKE_UNITY_BUILD)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

if(QUORB_FUZZ)
  # clang builds for libFuzzer. clang 14-16 report an older concepts level,
  # which hides libstdc++'s std::expected; they handle what it needs.
  add_compile_options(-fsanitize=fuzzer-no-link,address -Wno-builtin-macro-redefined -Wno-macro-redefined
                      -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address)
endif()

if(QUORB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUORB_TSAN)
  if(QUORB_SANITIZE)
    message(FATAL_ERROR "QUORB_TSAN and QUORB_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(QUORB_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

# quorb_module(<name> [DEPS targets...] [ASIO])
# Builds quorb_<name> from every .cpp under src/<name>/. Headers are included
# as "<name>/file.h". ASIO adds the precompiled Asio header.
function(quorb_module name)
  cmake_parse_arguments(M "ASIO" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(quorb_${name} STATIC ${srcs})
  target_include_directories(quorb_${name} PUBLIC ${QUORB_SRC_ROOT} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(quorb_${name} PUBLIC ${M_DEPS})
  if(M_ASIO)
    quorb_asio_pch(quorb_${name})
  endif()
endfunction()

# Precompiled Asio headers, built once per kind of target (libraries are
# -fPIC, executables -fPIE, and a PCH must match) and shared by every target
# that asks.
set(QUORB_PCH_HEADERS <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
    <expected> <string> <vector> <memory> <span>)
function(quorb_asio_pch target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(anchor quorb_asio_pch_exe)
    if(NOT TARGET ${anchor})
      file(WRITE ${CMAKE_BINARY_DIR}/pch_exe_anchor.cpp "int main() { return 0; }\n")
      add_executable(${anchor} ${CMAKE_BINARY_DIR}/pch_exe_anchor.cpp)
    endif()
  else()
    set(anchor quorb_asio_pch_lib)
    if(NOT TARGET ${anchor})
      file(WRITE ${CMAKE_BINARY_DIR}/pch_lib_anchor.cpp "// anchor for the shared Asio PCH\n")
      add_library(${anchor} OBJECT ${CMAKE_BINARY_DIR}/pch_lib_anchor.cpp)
    endif()
  endif()
  get_target_property(done ${anchor} QUORB_PCH_DONE)
  if(NOT done)
    target_link_libraries(${anchor} PRIVATE Boost::headers Threads::Threads)
    target_precompile_headers(${anchor} PRIVATE ${QUORB_PCH_HEADERS})
    set_target_properties(${anchor} PROPERTIES QUORB_PCH_DONE ON)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${anchor})
endfunction()

# quorb_test(<name> SOURCES files... [DEPS targets...] [LABEL unit|interop|e2e|fuzz] [ASIO])
# One gtest executable; each test case becomes a CTest test carrying the label.
function(quorb_test name)
  cmake_parse_arguments(T "ASIO;SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quorb_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_ASIO)
    quorb_asio_pch(${name})
  endif()
  # SERIAL: heavy load tests that must not share the machine with others.
  set(serial OFF)
  if(T_SERIAL)
    set(serial ON)
  endif()
  # Listing the cases of a sanitized binary on a loaded machine can take
  # longer than the default 5 s.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()

# quorb_fuzz(<name> SOURCES files... [DEPS targets...] [CORPUS dir])
# The sources define LLVMFuzzerTestOneInput. Normally <name>_fuzz_regression
# runs it over every file of the corpus (default: ./corpus) as the CTest test
# fuzz.<name> (label fuzz). With QUORB_FUZZ (a clang build, see
# scripts/fuzz.sh) <name>_fuzzer is a libFuzzer binary instead.
function(quorb_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  if(QUORB_FUZZ)
    add_executable(${name}_fuzzer ${F_SOURCES})
    target_link_libraries(${name}_fuzzer PRIVATE ${F_DEPS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  elseif(QUORB_TESTS)
    add_executable(${name}_fuzz_regression ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/regression_main.cpp)
    target_link_libraries(${name}_fuzz_regression PRIVATE ${F_DEPS})
    add_test(NAME fuzz.${name} COMMAND ${name}_fuzz_regression ${F_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# quorb_bench(<name> SOURCES files... [DEPS targets...]): a Google Benchmark
# program under bench/; it prints figures and is not a test.
function(quorb_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in
# name order, except those named in the arguments.
function(quorb_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(NOT child IN_LIST ARGN AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
