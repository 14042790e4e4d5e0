# quenlo_embed_folder(<output.cpp> <folder>)
# Generates a C++ source that defines embedded_page_files() (bridge/embedded_files.h) with
# every file below <folder>, keyed by its path from the folder ("/index.html",
# "/assets/app.js"). The source is regenerated when a file changes; adding or removing a file
# is seen at the next configure (CONFIGURE_DEPENDS), which the build runs by itself.
# Point it at the built frontend folder instead of the placeholder to ship the real page.
set(QUENLO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write_embedded_files.cmake)

function(quenlo_embed_folder output folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUTPUT=${output} -P ${QUENLO_EMBED_SCRIPT}
    DEPENDS ${files} ${QUENLO_EMBED_SCRIPT}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
endfunction()
