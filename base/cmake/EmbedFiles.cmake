# qk_embed_files(<target> <output .cpp> <namespace> NAME=FILE...)
# Compiles each FILE into <target> as the byte arrays NAME and NAME_size in <namespace>,
# again whenever a file changes. An empty FILE gives an empty array.
function(qk_embed_files target output namespace)
  set(files)
  foreach(pair IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=" "" file "${pair}")
    if(file)
      list(APPEND files "${file}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND qk_embed_files ${output} ${namespace} ${ARGN}
    DEPENDS qk_embed_files ${files}
    COMMENT "Embedding ${files}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
