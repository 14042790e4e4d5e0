/*
 * Turns a file into Base64 text appended to the caller's prefix, such as a data URL head.
 * Base64OfFile reads fixed-size pieces and hands each to appendBase64, which writes four
 * characters for three bytes and fills up the remainder.
 */
#include "common/base64_file.h"

#include <fstream>
#include <vector>

namespace quenlo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A multiple of 3, so only the file's last piece needs fill.
constexpr size_t kPiece = 3 << 20;

void appendBase64(std::string& out, const unsigned char* bytes, size_t size) {
  size_t at = 0;
  for (; at + 3 <= size; at += 3) {
    const uint32_t group = (uint32_t{bytes[at]} << 16) | (uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes remain, with zero bits in place of the missing ones: 4D 61 gives the values
  // 19, 22 and 4, so "TWE=", while 4D alone gives "TQ==".
  if (at == size) return;
  const bool two = size - at == 2;
  const uint32_t group = (uint32_t{bytes[at]} << 16) | (two ? uint32_t{bytes[at + 1]} << 8 : 0);
  out += kAlphabet[group >> 18];
  out += kAlphabet[(group >> 12) & 63];
  out += two ? kAlphabet[(group >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

Result<std::string> Base64OfFile(const std::filesystem::path& path, std::string prefix) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return failf("open {}: cannot open the file", path.string());
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(path, sizeError);
  std::string out = std::move(prefix);
  // Four characters for each started group of three: 4 bytes reserve 8.
  if (!sizeError) out.reserve(out.size() + (size + 2) / 3 * 4);
  std::vector<unsigned char> piece(kPiece);
  // A short last read ends the loop, yet gcount still reports its bytes, so only bad() means
  // failure.
  while (file) {
    file.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    appendBase64(out, piece.data(), static_cast<size_t>(file.gcount()));
  }
  if (file.bad()) return failf("read {}: the file could not be read to its end", path.string());
  return out;
}

}  // namespace quenlo
