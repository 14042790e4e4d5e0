// The page's files compiled into the program: a table generated at build time from a folder
// (see embed_folder.cmake), each file under its path from the folder's root ("/index.html").
#pragma once

#include <span>
#include <string_view>

namespace quenlo::bridge {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// Defined by the generated source.
std::span<const EmbeddedFile> embedded_page_files();

}  // namespace quenlo::bridge
