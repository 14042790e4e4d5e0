// The buffered front-to-back file reader of the GGUF header reader.
#include "system/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quenlo::system {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

Error systemError(int code) { return Error(std::system_category().message(code)); }

const Error kEndOfFile("unexpected end of file");

}  // namespace

Result<BufferedFile> BufferedFile::open(const std::filesystem::path& path) {
  auto failure = [&path](int code) {
    return fail(Error(fmt::format("open {}: {}", path.string(), std::system_category().message(code))));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block us
  if (fd < 0) return failure(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close() may overwrite errno.
    int code = errno;
    ::close(fd);
    return failure(code);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return failure(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  return BufferedFile(fd, static_cast<std::uint64_t>(info.st_size));
}

// The buffer is never larger than the file: a 100-byte file gets 100 bytes, and an empty file gets
// none, which fill() reports as the end of the file.
BufferedFile::BufferedFile(int fd, std::uint64_t size)
    : fd_(fd), size_(size), buffer_(std::min<std::uint64_t>(kBufferSize, size)) {}

// Leaves -1 in `other`, so its destructor does not close the descriptor this object now owns.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      bufferStart_(other.bufferStart_),
      next_(other.next_),
      end_(other.end_) {}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Refills the buffer from the current position; fails at the end of the file.
Status BufferedFile::fill() {
  // The consumed bytes must be added before next_ is cleared, or the read position would jump
  // back. If the read below fails, the buffer is left empty at that same position.
  bufferStart_ += next_;
  next_ = 0;
  end_ = 0;
  if (buffer_.empty()) return fail(kEndOfFile);
  while (true) {
    ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(bufferStart_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(systemError(errno));
    // readSlow() has already checked the request against the size taken at opening, so no data
    // here means the file has since become shorter.
    if (got == 0) return fail(kEndOfFile);
    end_ = static_cast<std::size_t>(got);
    return {};
  }
}

Status BufferedFile::readSlow(char* out, std::size_t n) {
  if (n > remaining()) return fail(kEndOfFile);
  while (n > 0) {
    if (next_ == end_) {
      if (auto filled = fill(); !filled) return filled;
    }
    // With 4 bytes buffered and 10 wanted, the first round copies 4, then fill() runs and the next
    // round copies up to 6.
    std::size_t take = std::min(n, end_ - next_);
    std::memcpy(out, buffer_.data() + next_, take);
    next_ += take;
    out += take;
    n -= take;
  }
  return {};
}

Status BufferedFile::skipSlow(std::uint64_t n) {
  // This check also keeps the sum below from overflowing, since the new position cannot pass
  // size_.
  if (n > remaining()) return fail(kEndOfFile);
  // Jump past the buffer; the next read refills from the new position.
  bufferStart_ = position() + n;
  // Cleared only after position() has used next_; with both at 0 the buffer counts as empty.
  next_ = 0;
  end_ = 0;
  return {};
}

Status BufferedFile::skipStrings(std::uint64_t count, std::uint64_t maxLength) {
  for (; count > 0; --count) {
    std::uint64_t length = 0;
    // A length field that straddles the end of the buffer, say 3 bytes here and 5 after a refill,
    // is pieced together by readSlow().
    if (end_ - next_ >= sizeof length) {
      std::memcpy(&length, buffer_.data() + next_, sizeof length);
      next_ += sizeof length;
    } else if (auto read = readSlow(reinterpret_cast<char*>(&length), sizeof length); !read) {
      return read;
    }
    if (length > maxLength) return failf("string too long: {}", length);
    if (length <= end_ - next_) {
      next_ += length;
    } else if (auto skipped = skipSlow(length); !skipped) {
      return skipped;
    }
  }
  return {};
}

}  // namespace quenlo::system
