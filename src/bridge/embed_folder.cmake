# quenlo_embed_page(<output.cpp>)
# Builds the page from frontend/ with Vite into <binary dir>/page and generates a C++ source
# that defines embedded_page_files() (bridge/embedded_files.h) with every built file, keyed by
# its path from the page's root ("/index.html", "/assets/index-1a2b.js"). The target
# quenlo_page does both; the bridge library depends on it.
#
# The build reruns when a page source, the npm lock file or the build setup changes. Built file
# names carry content hashes, so the table is written from what the build produced rather than
# from a list taken at configure time; the source is only rewritten when it differs, so an
# unchanged page recompiles nothing. The npm packages are installed first when missing
# (scripts/setup-page.sh), so a fresh clone builds without a separate step.
set(QUENLO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write_embedded_files.cmake)

function(quenlo_embed_page output)
  set(frontend ${PROJECT_SOURCE_DIR}/frontend)
  set(page_dir ${CMAKE_CURRENT_BINARY_DIR}/page)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/page.stamp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${frontend}/src/*)
  find_program(QUENLO_NPX npx REQUIRED)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${output}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/setup-page.sh
    COMMAND ${CMAKE_COMMAND} -E env QUENLO_PAGE_OUT=${page_dir} ${QUENLO_NPX} --no-install vite build --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${page_dir} -DOUTPUT=${output} -P ${QUENLO_EMBED_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${frontend}
    DEPENDS ${sources}
      ${frontend}/index.html ${frontend}/package-lock.json ${frontend}/vite.config.ts
      ${frontend}/svelte.config.js ${frontend}/tsconfig.json ${QUENLO_EMBED_SCRIPT}
    COMMENT "Building and embedding the page"
    VERBATIM)
  add_custom_target(quenlo_page DEPENDS ${stamp})
endfunction()
