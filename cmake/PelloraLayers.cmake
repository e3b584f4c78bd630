# pellora_layer(<target> <dir> USES <folder>...): building <target> fails when a file in <dir>
# includes one of the project's headers from outside <dir> and the folders it names. A folder is
# a layer: naming only the layers below keeps every include pointing down, and a new include
# that reaches up breaks the build instead of waiting for a review to notice.
set(PELLORA_LAYER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)

function(pellora_layer target dir)
  cmake_parse_arguments(ARG "" "" "USES" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  file(RELATIVE_PATH own ${PROJECT_SOURCE_DIR} ${dir})
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${target}_layer.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layer.stamp)
  file(WRITE ${config} "set(LAYER_OWN \"${own}\")\nset(LAYER_USES \"${ARG_USES}\")\n"
                       "set(LAYER_FILES \"${files}\")\nset(LAYER_ROOT \"${PROJECT_SOURCE_DIR}\")\n")
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DSTAMP=${stamp}
                             -P ${PELLORA_LAYER_SCRIPT}
                     DEPENDS ${files} ${config} ${PELLORA_LAYER_SCRIPT}
                     COMMENT "Checking the includes of ${own}" VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer_check)
endfunction()
