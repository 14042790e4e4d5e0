// The GGUF header reader on arbitrary file content. It reads only from paths, so each input is
// written to an in-memory file (memfd) opened again through /proc/self/fd: no disk writes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "system/gguf.h"

namespace {

int memoryFile() {
  static const int fd = memfd_create("fuzz-gguf", 0);
  if (fd < 0) quenlo::fuzz::propertyBroken("memfd_create failed");
  return fd;
}

void replaceContent(int fd, const std::uint8_t* data, std::size_t size) {
  if (ftruncate(fd, 0) != 0) quenlo::fuzz::propertyBroken("ftruncate failed");
  for (std::size_t done = 0; done < size;) {
    ssize_t written = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (written <= 0) quenlo::fuzz::propertyBroken("pwrite failed");
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memoryFile();
  replaceContent(fd, data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto pairs = quenlo::system::ParseGGUFKV(path);
  auto metadata = quenlo::system::ParseGGUFMetadata(path);
  if (pairs.has_value() != metadata.has_value()) {
    quenlo::fuzz::propertyBroken("the pairs and the metadata disagree on whether the header is readable");
  }
  if (metadata && metadata->FileSize != static_cast<std::int64_t>(size)) {
    quenlo::fuzz::propertyBroken("metadata file size differs from the file's");
  }
  if (metadata) (void)quenlo::system::ResolveNParams(&*metadata, 0);
  return 0;
}
