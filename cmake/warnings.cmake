# Warnings are errors in our own code; outside headers are included as system headers.
function(quillop_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
