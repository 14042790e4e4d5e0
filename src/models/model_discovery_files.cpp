#include "models/model_discovery_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quenlo::models::discovery {
namespace {

constexpr std::string_view kGGUFMagic = "GGUF";

// An open regular file and its size, closed when it goes.
class RegularFile {
 public:
  // Checks the type before opening and again on the open file (the path may have been swapped
  // in between); O_NONBLOCK keeps even such a swapped-in FIFO from blocking the open.
  static Result<RegularFile> open(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failf("无法读取: {}", std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail("不是普通文件，已跳过");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failf("无法读取: {}", std::strerror(errno));
    RegularFile file(fd);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail("不是普通文件，已跳过");
    file.size_ = static_cast<std::size_t>(info.st_size);
    return file;
  }

  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::size_t size() const { return size_; }

  // Up to `n` bytes from the start of the file; fewer only at its end.
  Result<std::string> read_start(std::size_t n) const {
    std::string bytes(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, bytes.data() + done, n - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return failf("无法读取: {}", std::strerror(errno));
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

 private:
  explicit RegularFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> gguf_file_problem(const std::filesystem::path& path) {
  auto file = RegularFile::open(path);
  if (!file) return file.error().message();
  auto start = file->read_start(kGGUFMagic.size());
  if (!start) return start.error().message();
  if (*start != kGGUFMagic) return "不是有效的 GGUF 文件";
  return std::nullopt;
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  if (file->size() > max_bytes) return failf("文件过大（超过 {} KiB），已跳过", max_bytes / 1024);
  return file->read_start(file->size());
}

}  // namespace quenlo::models::discovery
