// Reading a model header: a synthetic 3 MB header whose bulk is a 150,000-string vocabulary,
// parsed for its metadata, against simply reading the same bytes front to back (the floor any
// reader pays), and the cached lookup every later question about the file takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "system/gguf.h"

namespace {

constexpr int kVocabulary = 150'000;

// The argument's type decides how many bytes are written, so callers spell out uint32_t or
// uint64_t; a plain int would shift every field after it. Bytes go out in the machine's own order.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// An 8-byte length comes before the characters and no terminator follows, so "llama" takes 13
// bytes.
void putString(std::string& out, const std::string& text) {
  put(out, std::uint64_t{text.size()});
  out += text;
}

// Key, type tag, value: the 8 announces a string, just as the 4 in putCountPair announces a 32-bit
// number.
void putStringPair(std::string& out, const std::string& key, const std::string& value) {
  putString(out, key);
  put(out, std::uint32_t{8});
  putString(out, value);
}

void putCountPair(std::string& out, const std::string& key, std::uint32_t value) {
  putString(out, key);
  put(out, std::uint32_t{4});
  put(out, value);
}

// A llama-style header: the usual metadata around a vocabulary of ~12-byte tokens.
std::string syntheticHeader() {
  std::string out = "GGUF";
  put(out, std::uint32_t{3});
  put(out, std::uint64_t{291});  // tensors, not read
  // Must equal the number of key-value pairs written below: four before the vocabulary, the
  // vocabulary itself and two after it.
  put(out, std::uint64_t{7});
  putStringPair(out, "general.architecture", "llama");
  putCountPair(out, "llama.block_count", 32);
  putCountPair(out, "llama.embedding_length", 4096);
  putCountPair(out, "llama.context_length", 131072);
  putString(out, "tokenizer.ggml.tokens");
  // An array carries its own tag, then the tag of its elements and their count; the strings that
  // follow have no tags of their own.
  put(out, std::uint32_t{9});
  put(out, std::uint32_t{8});
  put(out, std::uint64_t{kVocabulary});
  // Starting at 1,000,000 keeps every number at seven digits, so each entry is 8 + 13 = 21 bytes
  // and the vocabulary 3,150,000 bytes.
  for (int i = 0; i < kVocabulary; ++i) putString(out, "token_" + std::to_string(1'000'000 + i));
  putStringPair(out, "tokenizer.chat_template", std::string(8000, 't'));
  // Placed behind the vocabulary, so a parser has to get past all the tokens to reach it.
  putCountPair(out, "llama.attention.head_count_kv", 8);
  return out;
}

// Owns the file on disk from construction to destruction. The process ID in its name keeps
// benchmark programs running at the same time from overwriting each other's header.
class HeaderFile {
 public:
  HeaderFile()
      : path_(std::filesystem::temp_directory_path() /
              ("quenlo-bench-gguf-" + std::to_string(::getpid()) + ".gguf")) {
    const std::string bytes = syntheticHeader();
    std::ofstream(path_, std::ios::binary).write(bytes.data(), bytes.size());
  }
  ~HeaderFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The static object writes the file on the first call and removes it when the program exits.
const std::filesystem::path& headerPath() {
  static const HeaderFile file;
  return file.path();
}

void readSequentially(benchmark::State& state) {
  std::string buffer(64 * 1024, '\0');
  for (auto _ : state) {
    int fd = ::open(headerPath().c_str(), O_RDONLY);
    std::size_t total = 0;
    // Stops at the end of the file, where read returns 0, and also on an error, where it returns
    // -1.
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += got;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(headerPath()));
}
BENCHMARK(readSequentially)->Name("gguf_header_3MB/baseline");

void parseMetadata(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::system::ParseGGUFMetadata(headerPath()));
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(headerPath()));
}
BENCHMARK(parseMetadata)->Name("gguf_header_3MB/ParseGGUFMetadata");

void parseMetadataCached(benchmark::State& state) {
  // The first lookup happens before the timed loop, so parsing the file is not counted there.
  quenlo::system::ParseGGUFMetadataCached(headerPath());
  for (auto _ : state) {
    benchmark::DoNotOptimize(quenlo::system::ParseGGUFMetadataCached(headerPath()));
  }
}
BENCHMARK(parseMetadataCached)->Name("gguf_header_3MB/ParseGGUFMetadataCached");

}  // namespace
