# Script mode: cmake -DFOLDER=<folder> -DOUTPUT=<file.cpp> -P write_embedded_files.cmake
# Writes every file below FOLDER as a byte array and the table of embedded_page_files().
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${FOLDER}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # An empty file still needs one element: arrays of size zero are not C++.
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"/${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from ${FOLDER} by write_embedded_files.cmake; do not edit.
#include \"bridge/embedded_files.h\"

#include <iterator>

namespace quenlo::bridge {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${entries}    {\"\", std::string_view()},
};
}  // namespace

std::span<const EmbeddedFile> embedded_page_files() {
  // The last entry only keeps the array non-empty for an empty folder.
  return std::span<const EmbeddedFile>(kFiles, std::size(kFiles) - 1);
}

}  // namespace quenlo::bridge
")
# Only a changed source is rewritten, so an unchanged folder recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
