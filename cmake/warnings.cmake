# Warnings are errors in our own code; outside headers are included as system headers.
function(quillop_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # g++ 12 misreads the frame allocation of a coroutine that awaits Asio operations and warns
  # of a new/delete mismatch that is not there (Asio's frames pair their own operators); it
  # shows wherever optimisation inlines such a frame, so it is off for every unit, not file
  # by file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()
