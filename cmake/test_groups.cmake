# CTest tests made of groups of GoogleTest cases, one process a group.
#
# Under the sanitizers a test process costs a tenth of a CPU-second before its first case
# runs (loading, registering the instrumented globals, the leak scan at exit), which with one
# process a case was a third of the unit tests' time on two cores. A unit test program's
# cases are therefore run in groups of at most GROUP_SIZE cases of one suite, split into
# near-equal parts ("Suite" when one group holds the whole suite, "Suite#1", "Suite#2", …
# when it does not). A group of one case keeps the case's own name, `Suite.case`, so the
# integration and gtk programs (GROUP_SIZE 1) list every case as before.
#
# The cases are listed after each link (`--gtest_list_tests`, by test_groups_list.cmake) into
# a file that CTest includes; until the program is built, a placeholder test stands in and
# fails. A skipped case marks a one-case test skipped; in a larger group it passes, so that a
# skip never hides a failure beside it.
set(QUILLOP_TEST_GROUPS_LISTER ${CMAKE_CURRENT_LIST_DIR}/test_groups_list.cmake)

# quillop_add_test_groups(<target> LABEL <label> TIMEOUT <seconds> GROUP_SIZE <n>
#                         [ENVIRONMENT <VAR=value>...])
function(quillop_add_test_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;TIMEOUT;GROUP_SIZE" "ENVIRONMENT")
  if(NOT arg_LABEL OR NOT arg_TIMEOUT OR NOT arg_GROUP_SIZE)
    message(FATAL_ERROR "quillop_add_test_groups(${target}): LABEL, TIMEOUT and GROUP_SIZE are required")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/test_groups)
  set(settings_file ${dir}/${target}_settings.cmake)
  set(tests_file ${dir}/${target}_tests.cmake)
  set(include_file ${dir}/${target}_include.cmake)

  # The settings go through a file, since an environment list does not survive a command line.
  set(settings "set(target [==[${target}]==])
set(label [==[${arg_LABEL}]==])
set(timeout [==[${arg_TIMEOUT}]==])
set(group_size [==[${arg_GROUP_SIZE}]==])
set(environment [==[${arg_ENVIRONMENT}]==])
set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(tests_file [==[${tests_file}]==])
")
  file(CONFIGURE OUTPUT ${settings_file} CONTENT "${settings}" @ONLY)
  # The hashes of the settings and of the lister stand on the command line, so that a change
  # to either relinks the program and lists its cases again.
  string(MD5 settings_hash "${settings}")
  file(MD5 ${QUILLOP_TEST_GROUPS_LISTER} lister_hash)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D program=$<TARGET_FILE:${target}> -D settings_file=${settings_file}
      -D settings_hash=${settings_hash} -D lister_hash=${lister_hash}
      -P ${QUILLOP_TEST_GROUPS_LISTER}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLOP_TEST_GROUPS_LISTER})

  file(CONFIGURE OUTPUT ${include_file} CONTENT "if(EXISTS [==[${tests_file}]==])
  include([==[${tests_file}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
