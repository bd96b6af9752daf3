# Unity builds: the library, the test helpers and each test program compile their sources in
# batches, several .cpp files to one compiler run, so the shared headers (Asio, Beast,
# Boost.JSON, GoogleTest) are parsed and instantiated once a batch instead of once a file.
# On two cores that is most of a cold build's time.
#
# A batch is made of files of one folder only, in name order, QUILLOP_UNITY_BATCH at a time:
# a file added to a folder reshapes the batches of that folder alone, so the compiler cache
# keeps every other batch (the generated batch sources list the files in a fixed order, so a
# clean tree of the same commit writes them byte for byte again).
#
# Files in one batch share one translation unit, so two files may not both define a
# file-local name (an anonymous-namespace helper, a `static` function, a test fixture) of the
# same spelling, and a header needs its `#pragma once`. A new file that clashes with its
# batch-mates is given a more specific name for its helper, or its code goes into a namespace
# of its own inside its area's (`quillop::<area>::<file>_tests`: its names then hide the
# batch-mates' and stay out of their way; a name it means from `quillop::json` or
# `quillop::fs` is spelt in full, since a batch-mate may alias `json` or `fs`; so is a type of
# its own area that a batch-mate's using-declaration names alike, such as `TaskStatus`, which
# may otherwise compile against the batch-mate's type without a word), or it is kept
# out of batches: add it to the exclusion list of its CMakeLists.txt (QUILLOP_CORE_UNITY_EXCLUDED in
# src/CMakeLists.txt, QUILLOP_TEST_UNITY_EXCLUDED in tests/CMakeLists.txt), which marks it
# SKIP_UNITY_BUILD_INCLUSION; it then compiles alone, as every file did before.
# `-DQUILLOP_UNITY=OFF` compiles every file alone, for instance to find a missing include
# that a batch-mate happens to provide.
option(QUILLOP_UNITY "Compile the library and the test programs in unity batches" ON)
# Measured on the test tree (ASan+UBSan): see the CMakeLists where each target sets its size
# (the test programs take theirs from QUILLOP_TEST_UNITY_BATCH, tests/CMakeLists.txt). The
# library takes 16 files a batch in the sanitizer tree and in the release tree (whose objects
# the bench tree shares through the compiler cache): against 8, a cold library took about 4 %
# less CPU in the first and 8 % less in the second. The other trees (ThreadSanitizer, fuzzing)
# keep 8, the size they were checked at. A file added to the library must fit both sizes.
if(CMAKE_BUILD_TYPE STREQUAL "Sanitize" OR CMAKE_BUILD_TYPE STREQUAL "Release")
  set(quillop_unity_default_batch 16)
else()
  set(quillop_unity_default_batch 8)
endif()
set(QUILLOP_UNITY_BATCH ${quillop_unity_default_batch} CACHE STRING "Files per unity batch of the library")

# Marks the files named (paths relative to the calling folder, or absolute) as never batched.
function(quillop_unity_exclude)
  if(ARGN)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# quillop_unity(<target> [BATCH <n>]): puts <target>'s .cpp files in batches of at most <n>
# (QUILLOP_UNITY_BATCH by default), folder by folder. Call it in the folder that adds the
# target's sources, after they are all added (source properties are per folder). Files with
# their own compile definitions, options or include folders, generated files and files marked
# SKIP_UNITY_BUILD_INCLUSION compile alone.
function(quillop_unity target)
  if(NOT QUILLOP_UNITY)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCH" "")
  set(batch ${QUILLOP_UNITY_BATCH})
  if(arg_BATCH)
    set(batch ${arg_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(count_keys "")
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    set(alone FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS
                     COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    # The group is named after the file's folder relative to the checkout, and numbered.
    get_filename_component(folder ${path} DIRECTORY)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
      list(APPEND count_keys ${key})
    endif()
    math(EXPR index "${count_${key}} / ${batch}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP "${key}_${index}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes the files a batch includes for headers and warns that a coroutine frame or a
  # template instance built on a file-local type "uses the anonymous namespace", which is a
  # risk for a header shared by several units and none for a file compiled once.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
