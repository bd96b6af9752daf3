# Stages the runnable application tree: app/bin/ holds the executables (placed there by
# their targets), app/Resources/ the Node.js link and the scripts, refreshed on every build.
find_program(QUILLOP_NODE_PROGRAM node REQUIRED)
get_filename_component(QUILLOP_NODE_REAL ${QUILLOP_NODE_PROGRAM} REALPATH)

add_custom_target(quillop_stage ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLOP_RESOURCES_DIR}/nodejs/bin
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${QUILLOP_NODE_REAL} ${QUILLOP_RESOURCES_DIR}/nodejs/bin/node
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/app ${QUILLOP_RESOURCES_DIR}
  COMMENT "Staging the application resources"
  VERBATIM)
