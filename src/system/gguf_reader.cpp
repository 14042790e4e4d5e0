// Reading the key-value pairs of a GGUF header. The fixed part (magic, version, counts) must be
// sound or the file is refused; after it, the first broken pair ends the reading and the pairs
// before it are kept, because a partly readable header still tells what the model is.
#include <bit>
#include <string>
#include <utility>

#include "common/log.h"
#include "system/buffered_file.h"
#include "system/gguf_header.h"

namespace quenlo::system {

static_assert(std::endian::native == std::endian::little,
              "GGUF numbers are little-endian and read as they lie");

namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF"
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;
constexpr std::uint32_t kLastType = 12;
// A string's length prefix; an array's element type and count.
constexpr std::uint64_t kStringPrefix = 8;
constexpr std::uint64_t kArrayPrefix = 12;

// Width of a value of a fixed-size type, 0 for strings and arrays.
std::uint64_t fixedWidth(std::uint32_t type) {
  static constexpr std::uint64_t kWidths[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return kWidths[type];
}

class PairReader {
 public:
  explicit PairReader(BufferedFile& file) : file_(file) {}

  template <typename T>
  Result<T> scalar() {
    T value;
    if (auto status = file_.read(&value, sizeof value); !status) return fail(status.error());
    return value;
  }

  Result<std::string> string() {
    auto length = scalar<std::uint64_t>();
    if (!length) return fail(length.error());
    if (*length > kMaxGGUFStringLength) return failf("string too long: {}", *length);
    if (*length > file_.remaining()) return fail("unexpected end of file");
    retained_ += *length;
    if (retained_ > kMaxGGUFRetainedBytes) {
      return failf("header text over {} bytes", kMaxGGUFRetainedBytes);
    }
    std::string text(*length, '\0');
    if (auto status = file_.read(text.data(), text.size()); !status) return fail(status.error());
    return text;
  }

  Result<std::pair<std::string, GGUFValue>> pair() {
    auto key = string();
    if (!key) return fail(key.error());
    auto type = scalar<std::uint32_t>();
    if (!type) return fail(type.error());
    auto read = value(*type);
    if (!read) return fail(read.error());
    return std::pair(std::move(*key), std::move(*read));
  }

 private:
  Result<GGUFValue> value(std::uint32_t type) {
    switch (type) {
      case 0: return as<std::uint8_t>();
      case 1: return as<std::int8_t>();
      case 2: return as<std::uint16_t>();
      case 3: return as<std::int16_t>();
      case 4: return as<std::uint32_t>();
      case 5: return as<std::int32_t>();
      case 6: return as<float>();
      case 7: return boolean();
      case kTypeString: return valueOf(string());
      case kTypeArray: {
        if (auto skipped = skipArray(1); !skipped) return fail(skipped.error());
        return GGUFValue();
      }
      case 10: return as<std::uint64_t>();
      case 11: return as<std::int64_t>();
      case 12: return as<double>();
      default: return failf("unknown GGUF value type: {}", type);
    }
  }

  template <typename T>
  static Result<GGUFValue> valueOf(Result<T> read) {
    if (!read) return fail(read.error());
    return GGUFValue(std::move(*read));
  }

  template <typename T>
  Result<GGUFValue> as() {
    return valueOf(scalar<T>());
  }

  Result<GGUFValue> boolean() {
    auto byte = scalar<std::uint8_t>();
    if (!byte) return fail(byte.error());
    return GGUFValue(*byte != 0);
  }

  // Reads past an array without keeping it. Every count is checked against what is left of
  // the file before anything is done with it.
  Status skipArray(int depth) {
    if (depth > kMaxGGUFArrayNesting) {
      return failf("arrays nested deeper than {}", kMaxGGUFArrayNesting);
    }
    auto type = scalar<std::uint32_t>();
    if (!type) return fail(type.error());
    auto count = scalar<std::uint64_t>();
    if (!count) return fail(count.error());
    if (*type > kLastType) return failf("unknown array element type: {}", *type);
    std::uint64_t width = fixedWidth(*type);
    std::uint64_t smallest = width > 0 ? width : *type == kTypeString ? kStringPrefix : kArrayPrefix;
    if (*count > file_.remaining() / smallest) return fail("unexpected end of file");
    if (width > 0) return file_.skip(*count * width);
    if (*type == kTypeString) return file_.skipStrings(*count, kMaxGGUFStringLength);  // a vocabulary
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (auto skipped = skipArray(depth + 1); !skipped) return skipped;
    }
    return {};
  }

  BufferedFile& file_;
  std::uint64_t retained_ = 0;
};

// The pairs up to the first one that cannot be read.
GGUFKeyValues readPairs(PairReader& reader, std::uint64_t count,
                        const std::filesystem::path& path) {
  GGUFKeyValues pairs;
  if (count > kMaxGGUFPairs) {
    log::debug("[gguf] header names more pairs than are read", {{"path", path.string()}, {"pairs", count}});
    count = kMaxGGUFPairs;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    auto pair = reader.pair();
    if (!pair) {
      log::debug("[gguf] header reading stopped early",
                 {{"path", path.string()}, {"pairs", pairs.size()}, log::err(pair.error())});
      break;
    }
    pairs.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  return pairs;
}

}  // namespace

Result<GGUFHeader> readGGUFHeader(const std::filesystem::path& path) {
  auto file = BufferedFile::open(path);
  if (!file) return wrap(file.error(), "open gguf");
  PairReader reader(*file);

  auto magic = reader.scalar<std::uint32_t>();
  if (!magic) return wrap(magic.error(), "read magic");
  if (*magic != kMagic) return failf("not a GGUF file (magic: 0x{:08x})", *magic);
  auto version = reader.scalar<std::uint32_t>();
  if (!version) return wrap(version.error(), "read version");
  if (*version != 2 && *version != 3) return failf("unsupported GGUF version: {}", *version);
  auto tensors = reader.scalar<std::uint64_t>();
  if (!tensors) return wrap(tensors.error(), "read n_tensors");
  auto count = reader.scalar<std::uint64_t>();
  if (!count) return wrap(count.error(), "read n_kv");

  return GGUFHeader{readPairs(reader, *count, path), file->size()};
}

Result<GGUFKeyValues> ParseGGUFKV(const std::filesystem::path& path) {
  auto header = readGGUFHeader(path);
  if (!header) return fail(header.error());
  return std::move(header->pairs);
}

}  // namespace quenlo::system
