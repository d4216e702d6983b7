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
    # Without the dynamic-type check (vptr): instrumenting every member access and cast of
    # a polymorphic type took a tenth of the debug build's compile time (a third in the
    # session and socket sources), while the memory faults that most wrong dynamic types
    # come from are AddressSanitizer's to find.
    target_compile_options(vyr_options INTERFACE -fno-sanitize-recover=undefined
                                                 -fno-sanitize=vptr)
  endif()
endif()

# Unity builds for the sanitizer presets. Most of a cold build's CPU goes into code that
# Asio's and Beast's templates generate (coroutine frames, composed operations), and every
# source that uses them generates its own copy; sources compiled together generate it once.
# Sources of one folder and one target are compiled together, `VYR_UNITY_BATCH` at a time in
# their listed order: two session tests of one folder take half the CPU compiled as one.
# Eight a unit: each unit parses the common headers and generates the async templates' code
# once for more sources, and the build still has dozens of units to keep every core busy.
# Names local to a source must then differ from those of the other sources of its unit.
# The release preset compiles each source on its own, so a source that leans on an include
# of its neighbour's still fails to build there.
option(VYR_UNITY "Compile the sources of a folder together, a few at a time" OFF)
set(VYR_UNITY_BATCH 8 CACHE STRING "Sources of one folder per unity unit")
function(vyr_unity target)
  if(NOT VYR_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Included into a unit, a source counts as a header, and g++ then warns of each of its
    # types that uses its anonymous namespace: right for headers, meaningless here.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set(counted_folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    cmake_path(GET path PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${VYR_UNITY_BATCH}")
    math(EXPR count_${key} "${count_${key}} + 1")
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${name}_${batch}" group)
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# Adds one GoogleTest binary from the given sources and registers each of its suites with CTest.
function(vyr_add_test_binary name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vyr_core vyr_testing GTest::gtest GTest::gmock GTest::gtest_main)
  vyr_unity(${name})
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
