// The page bridge's /local-file/ route: whatever path the page (or an answer's image) names, the
// only bytes it ever serves are those of the image the program allows. The folder holds that
// image beside a secret, a link to the secret named like an image, and a link to the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/local_files.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShownBytes = "shown image bytes";

struct Folder {
  fs::path root;
  fs::path shown;
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Folder makeFolder() {
  std::string pattern = (fs::temp_directory_path() / "fuzz-local-file-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  write(root / "shown.png", kShownBytes);
  write(root / "secret.key", "secret");
  write(root / "other.png", "other image");
  fs::create_symlink(root / "secret.key", root / "secret.png");
  fs::create_symlink(root / "shown.png", root / "link.png");
  return {.root = root, .shown = fs::canonical(root / "shown.png")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder = makeFolder();
  static const quenlo::bridge::LocalFileFilter allowed = [](const fs::path& real) { return real == folder.shown; };
  quenlo::fuzz::InputReader input(data, size);
  // Half the inputs start inside the folder, so the fuzzer need not find its name.
  std::string path = input.flag() ? folder.root.string() + "/" : std::string();
  path += input.rest();
  const auto file = quenlo::bridge::load_local_file(path, allowed);
  if (file.status == 200 && file.body != kShownBytes) quenlo::fuzz::propertyBroken("a file the program did not allow was served");
  if (file.status != 200 && !file.body.empty()) quenlo::fuzz::propertyBroken("a refusal carried a body");
  return 0;
}
