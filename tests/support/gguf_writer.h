// Builds GGUF model headers for tests: the magic, the version, typed key-value pairs and
// arrays, written exactly as a model file lays them out, plus the means to break them (wrong
// magic or version, a pair count that promises more than there is, cut-off bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenlo::testing {

enum class GGUFType : std::uint32_t {
  UInt8 = 0, Int8 = 1, UInt16 = 2, Int16 = 3, UInt32 = 4, Int32 = 5, Float32 = 6, Bool = 7,
  String = 8, Array = 9, UInt64 = 10, Int64 = 11, Float64 = 12,
};

class GGUFWriter {
 public:
  GGUFWriter& magic(std::string_view fourBytes);
  GGUFWriter& version(std::uint32_t version);
  // The pair count written in the header; by default the number of pairs added.
  GGUFWriter& declaredPairs(std::uint64_t count);

  // A pair typed by its C++ type: std::uint8_t … std::int64_t, float, double, bool, or text.
  template <typename T>
  GGUFWriter& kv(std::string_view key, T value) {
    if constexpr (std::is_convertible_v<T, std::string_view>) {
      return raw(key, GGUFType::String, encodeString(value));
    } else {
      return raw(key, typeOf<T>(), encode(value));
    }
  }
  GGUFWriter& stringArray(std::string_view key, const std::vector<std::string>& values);
  // An array of `count` elements of `elementType` whose encoded elements are `elements`.
  GGUFWriter& array(std::string_view key, GGUFType elementType, std::uint64_t count,
                    std::string_view elements);
  // An array of arrays `depth` levels deep (1: a plain array), the innermost holding one uint8.
  GGUFWriter& nestedArray(std::string_view key, int depth);
  // A pair with any type number and an already encoded value.
  GGUFWriter& raw(std::string_view key, GGUFType type, std::string_view encodedValue);

  // The whole header.
  std::string bytes() const;
  // Where the pair of `key` begins in bytes(), for cutting a file inside it.
  std::size_t offsetOf(std::string_view key) const;
  // Writes bytes() to `path`; when `fileSize` is larger the file is extended with a hole up to
  // that size (a model's tensor data, without the disk space).
  void write(const std::filesystem::path& path, std::uint64_t fileSize = 0) const;

  static std::string encodeString(std::string_view text);

  template <typename T>
  static std::string encode(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return std::string(1, value ? '\1' : '\0');
    } else {
      std::string bytes(sizeof value, '\0');
      std::memcpy(bytes.data(), &value, sizeof value);  // little-endian machines only
      return bytes;
    }
  }

 private:
  template <typename T>
  static constexpr GGUFType typeOf() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return GGUFType::UInt8;
    else if constexpr (std::is_same_v<T, std::int8_t>) return GGUFType::Int8;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return GGUFType::UInt16;
    else if constexpr (std::is_same_v<T, std::int16_t>) return GGUFType::Int16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return GGUFType::UInt32;
    else if constexpr (std::is_same_v<T, std::int32_t>) return GGUFType::Int32;
    else if constexpr (std::is_same_v<T, float>) return GGUFType::Float32;
    else if constexpr (std::is_same_v<T, bool>) return GGUFType::Bool;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return GGUFType::UInt64;
    else if constexpr (std::is_same_v<T, std::int64_t>) return GGUFType::Int64;
    else if constexpr (std::is_same_v<T, double>) return GGUFType::Float64;
    else static_assert(sizeof(T) == 0, "no GGUF type for this C++ type");
  }

  std::string magic_ = "GGUF";
  std::uint32_t version_ = 3;
  std::int64_t declaredPairs_ = -1;
  std::vector<std::pair<std::string, std::string>> pairs_;  // key, encoded pair
};

// Rewrites, in place, the value of the uint32 pair `key` of a GGUF file's header (a model copy
// with another context length, say). False when the header has no such pair of that type or
// cannot be read.
bool set_gguf_uint32(const std::filesystem::path& file, std::string_view key, std::uint32_t value);

}  // namespace quenlo::testing
