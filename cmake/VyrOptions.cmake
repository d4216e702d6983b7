# The linker. Linking the sanitized test binaries with GNU ld is a large part of a build
# whose objects come from the cache; mold links them in a fraction of that time. Without
# mold (or where the compiler cannot use it) the compiler's default linker is used.
if(VYR_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold VYR_HAVE_MOLD)
  if(VYR_HAVE_MOLD)
    # Without --no-fork mold returns while a child of its own still finishes the output, so
    # that child's CPU time escapes the build's `time` and the figures CI prints.
    add_link_options(-fuse-ld=mold LINKER:--no-fork)
  endif()
endif()

# Compiler flags shared by every target of the project.
add_library(vyr_options INTERFACE)
# Designated initialisers leave the rest defaulted on purpose.
target_compile_options(vyr_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports moves of std::expected inside coroutine frames (Asio's co_spawn of a
  # task returning Result) as maybe-uninitialized: a false positive there.
  target_compile_options(vyr_options INTERFACE -Wno-maybe-uninitialized)
  # g++ 12, inlining one Asio coroutine's frame allocation into its caller, pairs Asio's
  # recycling frame allocator with the wrong delete: a false positive.
  target_compile_options(vyr_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(VYR_WERROR)
  target_compile_options(vyr_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected unless the compiler reports C++20 concepts in
  # full; clang 16 implements what <expected> needs but still reports 201907.
  target_compile_options(vyr_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L>)
endif()
if(VYR_SANITIZE)
  target_compile_options(vyr_options INTERFACE -fsanitize=${VYR_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(vyr_options INTERFACE -fsanitize=${VYR_SANITIZE})
  if(VYR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's handler fences: g++ warns that ThreadSanitizer does not model them; its
    # queues synchronise through mutexes, which it does.
    target_compile_options(vyr_options INTERFACE -Wno-tsan)
  endif()
  if(VYR_SANITIZE MATCHES "undefined")
    target_compile_options(vyr_options INTERFACE -fno-sanitize-recover=undefined)
  endif()
endif()

# Adds one GoogleTest binary from the given sources and registers each of its suites with CTest.
function(vyr_add_test_binary name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vyr_core vyr_testing GTest::gtest GTest::gmock GTest::gtest_main)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_BINARY=$<TARGET_FILE:${name}> -D OUT_FILE=${suites}
            -D TEST_ENVIRONMENT=VYR_TESTDATA=${PROJECT_SOURCE_DIR}/tests/testdata
            -P ${PROJECT_SOURCE_DIR}/cmake/VyrTestSuites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites})
endfunction()
if(VYR_BUILD_FUZZ)
  # Coverage instrumentation for everything a fuzzer links; the fuzzer main comes per target.
  target_compile_options(vyr_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
