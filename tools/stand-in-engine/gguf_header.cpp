/*
 * Walks a GGUF file from its first byte: magic, version, counts, key-value pairs, then the tensor
 * infos. Values follow one another without an index, so each must be consumed exactly, wanted or
 * not, for the next one to be found; the stream shared with HeaderReader holds that position.
 * Wanted values go into GgufInfo, while the tensor infos serve to check that the data they
 * describe lies inside the file. Helpers throw on a malformed header, and read_gguf_header() turns
 * that into an error text.
 */
#include "gguf_header.h"

#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace stand_in {
namespace {

// These numbers are stored in the file, so the order is fixed; counting on from 0 gives kString 8,
// kArray 9 and kFloat64 12.
enum GgufType : uint32_t {
  kUint8 = 0, kInt8, kUint16, kInt16, kUint32, kInt32, kFloat32, kBool, kString, kArray,
  kUint64, kInt64, kFloat64
};

// 64 MiB, tested before the buffer is allocated, so that a damaged length can't ask for an
// enormous string.
constexpr uint64_t kMaxStringBytes = 64ull << 20;
constexpr uint32_t kMaxTensorDims = 4;
constexpr uint64_t kDefaultAlignment = 32;

// 0 stands for strings and arrays, which have no fixed size, and also for unknown types; skip()
// has to tell them apart.
size_t fixed_size(uint32_t type) {
  static const std::map<uint32_t, size_t> sizes = {
      {kUint8, 1}, {kInt8, 1},  {kUint16, 2},  {kInt16, 2},  {kUint32, 4}, {kInt32, 4},
      {kFloat32, 4}, {kBool, 1}, {kUint64, 8}, {kInt64, 8}, {kFloat64, 8}};
  auto found = sizes.find(type);
  return found == sizes.end() ? 0 : found->second;
}

class HeaderReader {
 public:
  explicit HeaderReader(std::ifstream& in) : in_(in) {}

  // Copies raw bytes, so file and host must share a byte order. A short read throws nothing here:
  // it leaves the stream failed, which the callers have to test.
  template <typename T>
  T number() {
    T value{};
    in_.read(reinterpret_cast<char*>(&value), sizeof value);
    return value;
  }

  std::string text() {
    const auto length = number<uint64_t>();
    if (!in_ || length > kMaxStringBytes) throw std::runtime_error("bad string length");
    std::string value(length, '\0');
    in_.read(value.data(), static_cast<std::streamsize>(length));
    return value;
  }

  long long integer(uint32_t type) {
    switch (type) {
      case kUint8: return number<uint8_t>();
      case kInt8: return number<int8_t>();
      case kUint16: return number<uint16_t>();
      case kInt16: return number<int16_t>();
      case kUint32: return number<uint32_t>();
      case kInt32: return number<int32_t>();
      case kUint64: return static_cast<long long>(number<uint64_t>());
      case kInt64: return number<int64_t>();
      // The bytes of other types are still consumed, so that the next key is read from the right
      // place.
      default: skip(type); return 0;
    }
  }

  void skip(uint32_t type) {
    if (type == kString) {
      text();
    } else if (type == kArray) {
      const auto item_type = number<uint32_t>();
      const auto count = number<uint64_t>();
      // Items of a fixed size are passed over in one seek: 1000 kInt32 items are 4000 bytes.
      // Strings and nested arrays carry their own lengths, so they have to be walked one by one.
      if (const size_t size = fixed_size(item_type); size != 0) {
        in_.seekg(static_cast<std::streamoff>(size * count), std::ios::cur);
      } else {
        for (uint64_t i = 0; i < count && in_; ++i) skip(item_type);
      }
    } else if (const size_t size = fixed_size(type); size != 0) {
      in_.seekg(static_cast<std::streamoff>(size), std::ios::cur);
    } else {
      // Without a known size the start of the next key can't be found, so reading has to stop.
      throw std::runtime_error(fmt::format("unknown value type {}", type));
    }
    if (!in_) throw std::runtime_error("file ends inside the header");
  }

 private:
  std::ifstream& in_;
};

// Elements per block and bytes per block of the tensor types model files commonly hold. A tensor
// of another type is checked by where its data starts only.
struct BlockLayout {
  uint64_t elements;
  uint64_t bytes;
};

std::optional<BlockLayout> block_layout(uint32_t tensor_type) {
  static const std::map<uint32_t, BlockLayout> layouts = {
      {0, {1, 4}},      {1, {1, 2}},      {30, {1, 2}},                                      // F32, F16, BF16
      {2, {32, 18}},    {3, {32, 20}},    {6, {32, 22}},    {7, {32, 24}},  {8, {32, 34}},  // Q4_0 … Q8_0
      {10, {256, 84}},  {11, {256, 110}}, {12, {256, 144}}, {13, {256, 176}},               // Q2_K … Q5_K
      {14, {256, 210}}, {20, {32, 18}},   {23, {256, 136}}};                                // Q6_K, IQ4_NL, IQ4_XS
  auto found = layouts.find(tensor_type);
  if (found == layouts.end()) return std::nullopt;
  return found->second;
}

struct TensorExtent {
  std::string name;
  uint64_t end = 0;  // relative to the start of the tensor data
};

// The fields must be read in file order: name, dimension count, dimensions, type, offset. An F32
// tensor of 10 x 20 at offset 64 ends at 64 + 200 / 1 * 4 = 864; without a known layout, end is
// just the offset.
TensorExtent read_tensor_info(HeaderReader& reader) {
  TensorExtent extent{reader.text()};
  const auto dims = reader.number<uint32_t>();
  if (dims > kMaxTensorDims) throw std::runtime_error(fmt::format("tensor '{}' has {} dimensions", extent.name, dims));
  uint64_t elements = 1;
  for (uint32_t i = 0; i < dims; ++i) elements *= reader.number<uint64_t>();
  const auto layout = block_layout(reader.number<uint32_t>());
  extent.end = reader.number<uint64_t>() + (layout ? elements / layout->elements * layout->bytes : 0);
  return extent;
}

// The real loader refuses a file whose tensor data runs past its end, such as a download cut
// short: the name of the first tensor that does not fit, if any.
std::optional<std::string> tensor_outside_file(HeaderReader& reader, std::ifstream& in, uint64_t tensor_count,
                                               uint64_t alignment, uint64_t file_size) {
  // The ends are collected first, because the data starts after the last info and that position is
  // unknown until all infos are read.
  std::vector<TensorExtent> extents;
  for (uint64_t i = 0; i < tensor_count; ++i) {
    extents.push_back(read_tensor_info(reader));
    if (!in) throw std::runtime_error("file ends inside the tensor infos");
  }
  const auto infos_end = static_cast<uint64_t>(in.tellg());
  // Rounds up to a multiple of alignment: with 32, 1000 gives 1031 / 32 * 32 = 1024, and 1024
  // stays 1024. The caller has already refused an alignment of 0.
  const uint64_t data_start = (infos_end + alignment - 1) / alignment * alignment;
  for (const auto& extent : extents) {
    if (data_start + extent.end > file_size) return extent.name;
  }
  return std::nullopt;
}

// Exactly one branch runs, and it must consume the value. A known key with another type, such as a
// chat template that is not a string, falls through to skip() and is ignored.
void read_value(HeaderReader& reader, const std::string& key, uint32_t type, GgufInfo& info, uint64_t& alignment) {
  auto is = [&](std::string_view wanted) { return key == wanted; };
  if (type == kUint32 && is("general.alignment")) alignment = reader.number<uint32_t>();
  else if (type == kString && is("tokenizer.chat_template")) info.chat_template = reader.text();
  else if (type == kString && is("tokenizer.chat_template.tool_use")) info.chat_template_tool_use = reader.text();
  else if (type == kBool && is("clip.has_vision_encoder")) info.has_vision_encoder = reader.number<uint8_t>() != 0;
  else if (type == kBool && is("clip.has_audio_encoder")) info.has_audio_encoder = reader.number<uint8_t>() != 0;
  else if (type == kBool && is("clip.has_video_encoder")) info.has_video_encoder = reader.number<uint8_t>() != 0;
  else if (key.ends_with(".context_length") && fixed_size(type) != 0 && type != kBool) info.context_length = reader.integer(type);
  else reader.skip(type);
}

}  // namespace

std::expected<GgufInfo, std::string> read_gguf_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("gguf_init_from_file: failed to open GGUF file '{}'", path));
  char magic[4] = {};
  in.read(magic, 4);
  if (!in || std::string_view(magic, 4) != "GGUF") {
    // gcount() limits the quoted magic to the bytes really read, for a file shorter than four
    // bytes.
    return std::unexpected(fmt::format(
        "gguf_init_from_file_impl: invalid magic characters: '{}', expected 'GGUF'",
        std::string_view(magic, static_cast<size_t>(in.gcount()))));
  }
  HeaderReader reader(in);
  GgufInfo info;
  std::optional<std::string> outside;
  try {
    const auto version = reader.number<uint32_t>();
    if (version < 2 || version > 3) throw std::runtime_error(fmt::format("unsupported version {}", version));
    const auto tensor_count = reader.number<uint64_t>();
    const auto kv_count = reader.number<uint64_t>();
    uint64_t alignment = kDefaultAlignment;
    for (uint64_t i = 0; i < kv_count; ++i) {
      const std::string key = reader.text();
      // The key is read in a statement of its own because C++ does not fix the order in which
      // arguments are evaluated, and the type follows the key in the file.
      read_value(reader, key, reader.number<uint32_t>(), info, alignment);
      if (!in) throw std::runtime_error("file ends inside the header");
    }
    if (alignment == 0) throw std::runtime_error("alignment 0");
    // file_size() can throw as well; inside the try, that ends in the same kind of error text.
    outside = tensor_outside_file(reader, in, tensor_count, alignment, std::filesystem::file_size(path));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("gguf_init_from_file_impl: failed to read '{}': {}", path, error.what()));
  }
  // Handled outside the try because this refusal begins with kModelLoadError and not with the
  // reader's own prefix.
  if (outside) {
    return std::unexpected(fmt::format(
        "{}tensor '{}' data is not within the file bounds, model is corrupted or incomplete", kModelLoadError, *outside));
  }
  return info;
}

}  // namespace stand_in
