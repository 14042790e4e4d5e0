// The GGUF header builder of the tests.
#include "support/gguf_writer.h"

#include <fstream>
#include <stdexcept>

namespace quenlo::testing {

// Builds GGUF headers for tests and patches one value in an existing file. The chained calls
// collect state: each pair is encoded as it is added and kept in order, and bytes() puts the fixed
// header in front when asked. Magic, version and declared count are taken unchecked, so a test can
// build broken headers. set_gguf_uint32 instead walks a file pair by pair to find the value to
// overwrite.
GGUFWriter& GGUFWriter::magic(std::string_view fourBytes) {
  magic_ = fourBytes;
  return *this;
}

GGUFWriter& GGUFWriter::version(std::uint32_t version) {
  version_ = version;
  return *this;
}

GGUFWriter& GGUFWriter::declaredPairs(std::uint64_t count) {
  declaredPairs_ = static_cast<std::int64_t>(count);
  return *this;
}

GGUFWriter& GGUFWriter::stringArray(std::string_view key, const std::vector<std::string>& values) {
  std::string elements;
  for (const auto& value : values) elements += encodeString(value);
  return array(key, GGUFType::String, values.size(), elements);
}

// The count is written as given and not compared with elements, so an array can claim more or
// fewer elements than it holds.
GGUFWriter& GGUFWriter::array(std::string_view key, GGUFType elementType, std::uint64_t count,
                              std::string_view elements) {
  std::string value = encode(static_cast<std::uint32_t>(elementType)) + encode(count);
  value += elements;
  return raw(key, GGUFType::Array, value);
}

GGUFWriter& GGUFWriter::raw(std::string_view key, GGUFType type, std::string_view encodedValue) {
  std::string pair = encodeString(key) + encode(static_cast<std::uint32_t>(type));
  pair += encodedValue;
  pairs_.emplace_back(key, std::move(pair));
  return *this;
}

std::string GGUFWriter::bytes() const {
  // A negative declaredPairs_ means that no count was declared, so the real number of pairs is
  // used.
  std::uint64_t count = declaredPairs_ >= 0 ? declaredPairs_ : pairs_.size();
  std::string out = magic_ + encode(version_) + encode(std::uint64_t{0}) + encode(count);
  for (const auto& [key, pair] : pairs_) out += pair;
  return out;
}

std::size_t GGUFWriter::offsetOf(std::string_view key) const {
  // Version, tensor count and pair count follow the magic. With a 4-byte magic the first pair
  // starts at 4 + 4 + 8 + 8 = 24.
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
  // The temporary stream closes at the end of this statement, so the header is written out before
  // resize_file grows the file with zeros. A fileSize below the header's length does not cut it.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(header.data(), header.size());
  if (fileSize > header.size()) std::filesystem::resize_file(path, fileSize);
}

std::string GGUFWriter::encodeString(std::string_view text) {
  return encode(std::uint64_t{text.size()}) + std::string(text);
}

GGUFWriter& GGUFWriter::nestedArray(std::string_view key, int depth) {
  const std::string level =
      encode(static_cast<std::uint32_t>(GGUFType::Array)) + encode(std::uint64_t{1});
  std::string value;
  value.reserve(level.size() * depth + 13);
  // The outermost array type is written by raw(). For depth 3 the loop adds two levels that each
  // hold one array, and the innermost array holds the single byte 7.
  for (int i = 1; i < depth; ++i) value += level;
  value += encode(static_cast<std::uint32_t>(GGUFType::UInt8)) + encode(std::uint64_t{1}) +
           encode(std::uint8_t{7});
  return raw(key, GGUFType::Array, value);
}

namespace {

// The bytes a value of a fixed-size type takes; 0 for strings and arrays.
std::uint64_t fixedSize(std::uint32_t type) {
  switch (static_cast<GGUFType>(type)) {
    case GGUFType::UInt8: case GGUFType::Int8: case GGUFType::Bool: return 1;
    case GGUFType::UInt16: case GGUFType::Int16: return 2;
    case GGUFType::UInt32: case GGUFType::Int32: case GGUFType::Float32: return 4;
    case GGUFType::UInt64: case GGUFType::Int64: case GGUFType::Float64: return 8;
    case GGUFType::String: case GGUFType::Array: return 0;
  }
  // Reached by a type number outside the enum; the 0 makes skipValue give up, since it cannot know
  // how far to move.
  return 0;
}

template <typename T>
bool readValue(std::fstream& in, T& value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

// Moves past a value of `type`; false on a type this reader does not know or a short file.
bool skipValue(std::fstream& in, std::uint32_t type) {
  if (static_cast<GGUFType>(type) == GGUFType::String) {
    std::uint64_t length = 0;
    return readValue(in, length) && static_cast<bool>(in.seekg(static_cast<std::streamoff>(length), std::ios::cur));
  }
  if (static_cast<GGUFType>(type) == GGUFType::Array) {
    std::uint32_t elementType = 0;
    std::uint64_t count = 0;
    if (!readValue(in, elementType) || !readValue(in, count)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!skipValue(in, elementType)) return false;
    }
    return true;
  }
  const std::uint64_t size = fixedSize(type);
  return size > 0 && static_cast<bool>(in.seekg(static_cast<std::streamoff>(size), std::ios::cur));
}

}  // namespace

bool set_gguf_uint32(const std::filesystem::path& file, std::string_view key, std::uint32_t value) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  char magic[4];
  std::uint32_t version = 0;
  std::uint64_t tensors = 0, pairs = 0;
  if (!io.read(magic, 4) || std::string_view(magic, 4) != "GGUF" || !readValue(io, version) ||
      !readValue(io, tensors) || !readValue(io, pairs)) {
    return false;
  }
  for (std::uint64_t i = 0; i < pairs; ++i) {
    std::uint64_t length = 0;
    if (!readValue(io, length) || length > 65536) return false;
    std::string name(length, '\0');
    std::uint32_t type = 0;
    if (!io.read(name.data(), static_cast<std::streamsize>(length)) || !readValue(io, type)) return false;
    if (name == key && static_cast<GGUFType>(type) == GGUFType::UInt32) {
      // A file stream needs a seek between reading and writing. The value lies right after the
      // type: for a first key of 3 characters that is 24 + 8 + 3 + 4 = 39. Four bytes replace
      // four, so nothing after them moves.
      io.seekp(io.tellg());
      return static_cast<bool>(io.write(reinterpret_cast<const char*>(&value), sizeof value).flush());
    }
    if (!skipValue(io, type)) return false;
  }
  return false;
}

}  // namespace quenlo::testing
