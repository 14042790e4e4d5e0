/*
 * Keeps uploads as files in one folder, each named by a random id, and counts their bytes against
 * a shared limit. create() opens a file and returns an UploadWriter, which reserves room in held_
 * for a piece before storing it; finish() closes the file and enters it in finished_, from where
 * take() hands it out as a SpooledFile that deletes it when destroyed. Bytes stay in held_ until
 * the writer is abandoned, or the upload is taken or expires; mu_ guards both the count and the
 * table. prepare() has to run before the first create(), since it empties the folder, and the
 * spool must outlive its writers, which call back into it.
 */
#include "bridge/upload_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "bridge/access_guard.h"
#include "common/log.h"

namespace quenlo::bridge {
namespace {

// Few system calls per megabyte: the bridge hands the body over in pieces of a few kilobytes.
constexpr size_t kWriteBuffer = 1 << 20;

// The error_code overload reports failure without throwing, which matters because destructors call
// this.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// write() may accept only part of the data or be interrupted by a signal, so the loop goes on from
// the first unwritten byte.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

SpooledFile::SpooledFile(SpooledFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_) {}

SpooledFile::~SpooledFile() {
  if (!path_.empty()) removeQuietly(path_);
}

UploadWriter::UploadWriter(UploadSpool& spool, std::string id, std::filesystem::path path, int fd)
    : spool_(&spool), id_(std::move(id)), path_(std::move(path)), fd_(fd), buffer_(kWriteBuffer) {}

UploadWriter::UploadWriter(UploadWriter&& other) noexcept
    : spool_(other.spool_),
      id_(std::move(other.id_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      written_(other.written_),
      reserved_(std::exchange(other.reserved_, 0)),
      overLimit_(other.overLimit_),
      spoolFull_(other.spoolFull_),
      diskError_(std::move(other.diskError_)) {}

UploadWriter::~UploadWriter() { abandon(); }

// Each member is reset as it is used, so a second call, or one on a moved-from or finished writer,
// does nothing.
void UploadWriter::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) removeQuietly(std::exchange(path_, {}));
  if (reserved_ > 0) spool_->release(std::exchange(reserved_, 0));
}

bool UploadWriter::write(const char* data, size_t size) {
  if (fd_ < 0) return false;
  if (this->size() + static_cast<int64_t>(size) > spool_->maxBytes()) {
    overLimit_ = true;
    return false;
  }
  if (!spool_->reserve(static_cast<int64_t>(size))) {
    spoolFull_ = true;
    return false;
  }
  // Recorded before any disk write, so abandon() gives the room back even when that write fails.
  reserved_ += static_cast<int64_t>(size);
  // Flushing first keeps the bytes in order: with 1,000,000 buffered, a piece of 100,000 would
  // pass 1,048,576, so the buffer goes out and the piece starts a new one. A piece as large as the
  // buffer then goes straight to disk.
  if (buffered_ + size > buffer_.size() && !flush()) return false;
  if (size >= buffer_.size()) {
    if (!writeAll(fd_, data, size)) {
      diskError_ = std::strerror(errno);
      return false;
    }
    written_ += static_cast<int64_t>(size);
    return true;
  }
  std::memcpy(buffer_.data() + buffered_, data, size);
  buffered_ += size;
  return true;
}

bool UploadWriter::flush() {
  if (buffered_ == 0) return true;
  if (!writeAll(fd_, buffer_.data(), buffered_)) {
    diskError_ = std::strerror(errno);
    return false;
  }
  written_ += static_cast<int64_t>(buffered_);
  buffered_ = 0;
  return true;
}

// On a failed flush or close, path_ and reserved_ stay set, so the destructor still removes the
// file and releases its room.
Result<std::string> UploadWriter::finish() {
  if (fd_ < 0) return fail("finish upload: already finished");
  if (!flush()) return failf("write upload file: {}", diskError_);
  if (::close(std::exchange(fd_, -1)) != 0) return failf("close upload file: {}", std::strerror(errno));
  spool_->finished(id_, written_);
  path_.clear();  // the spool keeps the file, and its bytes' count, from here on
  reserved_ = 0;
  return id_;
}

UploadSpool::UploadSpool(std::filesystem::path folder, int64_t maxBytes)
    : UploadSpool(std::move(folder), maxBytes, {.totalBytes = 4 * maxBytes, .untakenLifetime = std::chrono::minutes(30)}) {}

UploadSpool::UploadSpool(std::filesystem::path folder, int64_t maxBytes, SpoolLimits limits)
    : folder_(std::move(folder)), maxBytes_(maxBytes), limits_(limits) {}

UploadSpool::~UploadSpool() {
  std::lock_guard lock(mu_);
  for (const auto& [id, upload] : finished_) removeQuietly(folder_ / id);
}

// Test and addition share one lock, so two concurrent uploads cannot both claim the last room.
// Filling the limit exactly is allowed.
bool UploadSpool::reserve(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (held_ + bytes > limits_.totalBytes) return false;
  held_ += bytes;
  return true;
}

void UploadSpool::release(int64_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
}

void UploadSpool::dropExpired() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (auto it = finished_.begin(); it != finished_.end();) {
    if (now - it->second.at < limits_.untakenLifetime) {
      ++it;
      continue;
    }
    log::info("[bridge] removing an upload nobody took", {{"file", it->first}});
    removeQuietly(folder_ / it->first);
    // Subtracted directly because release() would lock mu_ again.
    held_ -= it->second.size;
    it = finished_.erase(it);
  }
}

Status UploadSpool::prepare() {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return failf("create upload folder {}: {}", folder_.string(), error.message());
  // Uploads live for one run only; a crash may have left some.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    log::info("[bridge] removing an upload left by an earlier run", {{"file", entry.path().filename().string()}});
    removeQuietly(entry.path());
  }
  // If the folder cannot be opened, the iterator equals end, the loop is skipped and the error
  // surfaces here.
  if (error) return failf("read upload folder {}: {}", folder_.string(), error.message());
  return {};
}

Result<UploadWriter> UploadSpool::create() {
  dropExpired();
  auto id = random_hex(16);
  if (!id) return wrap(id.error(), "create upload file");
  auto path = folder_ / *id;
  // O_EXCL makes an existing name an error instead of overwriting another upload; mode 0600 limits
  // access to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failf("create upload file: {}", std::strerror(errno));
  return UploadWriter(*this, std::move(*id), std::move(path), fd);
}

void UploadSpool::finished(const std::string& id, int64_t size) {
  std::lock_guard lock(mu_);
  finished_.emplace(id, Finished{.size = size, .at = std::chrono::steady_clock::now()});
}

// A taken upload is its taker's, out of the spool's count.
Result<SpooledFile> UploadSpool::take(std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = finished_.find(id);
  if (found == finished_.end()) return fail(kUploadNotFound);
  // Built before the erase, which would invalidate `found`, and from the table's key, so a
  // caller's string never becomes a path.
  SpooledFile file(folder_ / found->first, found->second.size);
  held_ -= found->second.size;
  finished_.erase(found);
  return file;
}

bool UploadSpool::discard(std::string_view id) {
  auto taken = take(id);
  return taken.has_value();  // the file goes with `taken`
}

}  // namespace quenlo::bridge
