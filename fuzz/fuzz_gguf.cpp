// The GGUF header reader on arbitrary file content. It reads only from paths, so each input is
// written to an in-memory file (memfd) opened again through /proc/self/fd: no disk writes. The
// vocabulary walk is checked against a plain one on the input repeated, which makes vocabularies
// long enough for its lanes out of inputs of a few kilobytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "system/gguf.h"
#include "system/gguf_header.h"
#include "tests/support/gguf_plain_walk.h"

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

// Room for a few rounds of the walk's lanes.
constexpr std::size_t kWalkedBytes = 128 * 1024;

void checkStringWalk(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::string bytes;
  while (bytes.size() < kWalkedBytes) bytes.append(reinterpret_cast<const char*>(data), size);
  // Every string there is, and a count taken from the input that may stop the walk sooner.
  std::uint64_t someCount = 0;
  std::memcpy(&someCount, bytes.data(), std::min(sizeof someCount, size));
  for (std::uint64_t count : {~std::uint64_t{0}, someCount % 100'000}) {
    if (quenlo::system::walkGGUFStrings(bytes, 0, count) != quenlo::testing::walkOneByOne(bytes, 0, count)) {
      quenlo::fuzz::propertyBroken("the vocabulary walk stops elsewhere than a plain walk");
    }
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
  checkStringWalk(data, size);
  return 0;
}
