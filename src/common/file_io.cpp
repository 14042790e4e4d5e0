#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quenlo {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// "open /x/config.json: Permission denied", from errno (read before anything can change it).
Error os_error(std::string_view operation, const fs::path& path, int error_number = errno,
               const ErrorKind* kind = nullptr) {
  return Error(fmt::format("{} {}: {}", operation, path.string(), os_error_text(error_number)),
               kind);
}

// Closes the descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, so that a failure to close (which can hide a failed write) is seen.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", path));
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Writes, sets the mode and flushes to disk, then closes.
Status fill(FileDescriptor& file, std::string_view content, mode_t mode, const fs::path& path) {
  if (Status written = write_all(file.get(), content, path); !written) return written;
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(os_error("chmod", path));
  if (::fsync(file.get()) != 0) return std::unexpected(os_error("sync", path));
  if (!file.close()) return std::unexpected(os_error("close", path));
  return {};
}

// The file a write to `path` should end up in: a symbolic link is resolved so that the rename
// replaces its target instead of the link.
fs::path final_target(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(path, error)) return path;
  fs::path target = fs::canonical(path, error);
  return error ? path : target;
}

// Makes the rename itself durable. Best effort: the new file is already in place, and a
// folder that cannot be synced does not make the write fail.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    int error_number = errno;
    return std::unexpected(os_error("open", path, error_number,
                                    error_number == ENOENT ? &kFileNotFound : nullptr));
  }
  // Read straight into a string of the file's size: a large file is held once, never twice
  // while a growing string moves. A file that grew meanwhile is read on to its end.
  struct stat info {};
  const size_t expected = ::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  std::string content(expected, '\0');
  size_t filled = 0;
  char tail[64 * 1024];
  for (;;) {
    const bool intoContent = filled < content.size();
    ssize_t got = intoContent ? ::read(file.get(), content.data() + filled, content.size() - filled)
                              : ::read(file.get(), tail, sizeof tail);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path));
    }
    if (got == 0) break;
    if (intoContent) {
      filled += static_cast<size_t>(got);
    } else {
      content.append(tail, static_cast<size_t>(got));
      filled = content.size();
    }
  }
  content.resize(filled);
  return content;
}

Status replaceFile(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path target = final_target(path);
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temporary = (folder / (target.filename().string() + ".tmp-XXXXXX")).string();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_error("create temporary file", temporary));
  Status status = fill(file, content, mode, temporary);
  if (status && ::rename(temporary.c_str(), target.c_str()) != 0) {
    int error_number = errno;
    status = std::unexpected(os_error(fmt::format("rename {} to", temporary), target, error_number));
  }
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  sync_folder(folder);
  return {};
}

Status createNewFile(const fs::path& path, std::string_view content, mode_t mode) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) {
    int error_number = errno;
    return std::unexpected(os_error("create", path, error_number,
                                    error_number == EEXIST ? &kFileExists : nullptr));
  }
  Status status = fill(file, content, mode, path);
  if (!status) ::unlink(path.c_str());
  return status;
}

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path : resolved;
}

}  // namespace quenlo
