// The GGUF header builder of the tests.
#include "support/gguf_writer.h"

#include <fstream>
#include <stdexcept>

namespace quenlo::testing {

GGUFWriter& GGUFWriter::magic(std::string_view fourBytes) {
  magic_ = fourBytes;
  return *this;
}

GGUFWriter& GGUFWriter::version(std::uint32_t version) {
  version_ = version;
  return *this;
}

GGUFWriter& GGUFWriter::declaredPairs(std::uint64_t count) {
  // Stored signed because a negative value means that no count was declared, so a declared count
  // must stay below 2^63.
  declaredPairs_ = static_cast<std::int64_t>(count);
  return *this;
}

GGUFWriter& GGUFWriter::stringArray(std::string_view key, const std::vector<std::string>& values) {
  std::string elements;
  for (const auto& value : values) elements += encodeString(value);
  // Each element carries its own 8-byte length, so {"a", "b"} becomes 18 bytes of elements with a
  // count of 2.
  return array(key, GGUFType::String, values.size(), elements);
}

GGUFWriter& GGUFWriter::array(std::string_view key, GGUFType elementType, std::uint64_t count,
                              std::string_view elements) {
  // An array value is the element type in 4 bytes, the count in 8, then the elements. The count is
  // not compared with the elements, so a test can declare more than it supplies.
  std::string value = encode(static_cast<std::uint32_t>(elementType)) + encode(count);
  value += elements;
  return raw(key, GGUFType::Array, value);
}

GGUFWriter& GGUFWriter::raw(std::string_view key, GGUFType type, std::string_view encodedValue) {
  std::string pair = encodeString(key) + encode(static_cast<std::uint32_t>(type));
  pair += encodedValue;
  // Pairs keep the order in which they were added, and a repeated key adds a second pair instead
  // of replacing the first.
  pairs_.emplace_back(key, std::move(pair));
  return *this;
}

std::string GGUFWriter::bytes() const {
  std::uint64_t count = declaredPairs_ >= 0 ? declaredPairs_ : pairs_.size();
  // The zero is the tensor count, which comes before the pair count in a GGUF header.
  std::string out = magic_ + encode(version_) + encode(std::uint64_t{0}) + encode(count);
  for (const auto& [key, pair] : pairs_) out += pair;
  return out;
}

std::size_t GGUFWriter::offsetOf(std::string_view key) const {
  // The fixed part is the magic, a 4-byte version and two 8-byte counts, so with the default magic
  // the first pair begins at 24. If a key was added twice, the first one is found.
  std::size_t offset = magic_.size() + 4 + 8 + 8;
  for (const auto& [name, pair] : pairs_) {
    if (name == key) return offset;
    offset += pair.size();
  }
  throw std::invalid_argument("no pair with key " + std::string(key));
}

void GGUFWriter::write(const std::filesystem::path& path, std::uint64_t fileSize) const {
  std::filesystem::create_directories(path.parent_path());
  const std::string header = bytes();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(header.data(), header.size());
  // Only ever grows the file; a size at or below the header's, including the default 0, leaves the
  // header whole.
  if (fileSize > header.size()) std::filesystem::resize_file(path, fileSize);
}

std::string GGUFWriter::encodeString(std::string_view text) {
  // The length takes 8 bytes and no terminator follows, so "llama" encodes to 13 bytes.
  return encode(std::uint64_t{text.size()}) + std::string(text);
}

GGUFWriter& GGUFWriter::nestedArray(std::string_view key, int depth) {
  const std::string level =
      encode(static_cast<std::uint32_t>(GGUFType::Array)) + encode(std::uint64_t{1});
  std::string value;
  value.reserve(level.size() * depth + 13);
  // raw() already writes the outermost array type, so only depth - 1 levels are added here. For
  // depth 3 that is two 12-byte levels plus 13 bytes for the innermost array, 37 in all.
  for (int i = 1; i < depth; ++i) value += level;
  value += encode(static_cast<std::uint32_t>(GGUFType::UInt8)) + encode(std::uint64_t{1}) +
           encode(std::uint8_t{7});
  return raw(key, GGUFType::Array, value);
}

}  // namespace quenlo::testing
