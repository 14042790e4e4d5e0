// A read-only file read front to back through one buffer, for headers made of many small
// fields (a GGUF vocabulary is a few hundred thousand short strings): small reads are copies
// out of the buffer, skips inside the buffer cost nothing, larger skips seek.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/error.h"

namespace quenlo::system {

class BufferedFile {
 public:
  // Opens `path`; fails with "open <path>: <the system's reason>".
  static Result<BufferedFile> open(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  ~BufferedFile();

  // Size of the file when it was opened.
  std::uint64_t size() const { return size_; }
  // Bytes between the read position and the end of the file.
  std::uint64_t remaining() const { return size_ - position(); }

  // Exactly `n` bytes into `out`; fails at the end of the file without consuming anything
  // useful (the caller stops reading).
  Status read(void* out, std::size_t n) {
    if (n <= end_ - next_) {
      std::memcpy(out, buffer_.data() + next_, n);
      next_ += n;
      return {};
    }
    return readSlow(static_cast<char*>(out), n);
  }

  // Moves past `count` strings, each a 64-bit length and that many bytes (a vocabulary), in
  // one loop over the buffer; fails on a length over `maxLength` or at the end of the file.
  Status skipStrings(std::uint64_t count, std::uint64_t maxLength);

  // Moves the read position `n` bytes on.
  Status skip(std::uint64_t n) {
    if (n <= end_ - next_) {
      next_ += n;
      return {};
    }
    return skipSlow(n);
  }

 private:
  BufferedFile(int fd, std::uint64_t size);
  std::uint64_t position() const { return bufferStart_ + next_; }
  Status readSlow(char* out, std::size_t n);
  Status skipSlow(std::uint64_t n);
  Status fill();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> buffer_;
  std::uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  std::size_t next_ = 0;           // next unread byte in buffer_
  std::size_t end_ = 0;            // bytes of buffer_ holding file data
};

}  // namespace quenlo::system
