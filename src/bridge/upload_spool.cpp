/*
 * Streams upload bytes into a randomly named file and passes the finished file to one taker, with
 * destructors deleting it when its current owner goes. create() opens the file and gives an
 * UploadWriter; write() gathers small pieces in memory, flush() moves them to disk, and finish()
 * enters id and size in finished_, from where take() makes a SpooledFile. A non-empty path_ marks
 * who must delete the file, so each handover empties the giver's path. The writer keeps a plain
 * pointer to its spool, so the spool must outlive it, and prepare() has to run before the first
 * create().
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

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A single write() may take fewer bytes than offered, so the loop advances past what was accepted
// and offers the rest. An interrupted call is retried with nothing lost.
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

// A moved-from std::filesystem::path is not guaranteed to be empty, so exchange empties it
// explicitly. Otherwise the source's destructor could delete the file the new object now owns.
SpooledFile::SpooledFile(SpooledFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_) {}

SpooledFile::~SpooledFile() {
  if (!path_.empty()) removeQuietly(path_);
}

UploadWriter::UploadWriter(UploadSpool& spool, std::string id, std::filesystem::path path, int fd)
    : spool_(&spool), id_(std::move(id)), path_(std::move(path)), fd_(fd), buffer_(kWriteBuffer) {}

// Setting the source to fd -1 and an empty path turns its abandon() into a no-op; otherwise it
// would close the descriptor and delete the file under the new writer.
UploadWriter::UploadWriter(UploadWriter&& other) noexcept
    : spool_(other.spool_),
      id_(std::move(other.id_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      written_(other.written_),
      overLimit_(other.overLimit_),
      diskError_(std::move(other.diskError_)) {}

UploadWriter::~UploadWriter() { abandon(); }

void UploadWriter::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) removeQuietly(std::exchange(path_, {}));
}

bool UploadWriter::write(const char* data, size_t size) {
  if (fd_ < 0) return false;
  // Checked before anything is stored, so a refused piece leaves the earlier bytes as they were.
  // With a limit of 10 and 8 bytes held, a piece of 2 is accepted and a piece of 3 is refused
  // whole.
  if (this->size() + static_cast<int64_t>(size) > spool_->maxBytes()) {
    overLimit_ = true;
    return false;
  }
  // Flushing first keeps the bytes in order. A piece as large as the buffer bypasses it below, and
  // by then nothing older can still be waiting in memory.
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

Result<std::string> UploadWriter::finish() {
  if (fd_ < 0) return fail("finish upload: already finished");
  if (!flush()) return failf("write upload file: {}", diskError_);
  // A failed flush or close returns with path_ still set, so the destructor removes the incomplete
  // file and the spool never lists it.
  if (::close(std::exchange(fd_, -1)) != 0) return failf("close upload file: {}", std::strerror(errno));
  spool_->finished(id_, written_);
  path_.clear();  // the spool keeps the file from here on
  return id_;
}

UploadSpool::UploadSpool(std::filesystem::path folder, int64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {}

UploadSpool::~UploadSpool() {
  std::lock_guard lock(mu_);
  for (const auto& [id, size] : finished_) removeQuietly(folder_ / id);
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
  if (error) return failf("read upload folder {}: {}", folder_.string(), error.message());
  return {};
}

Result<UploadWriter> UploadSpool::create() {
  auto id = random_hex(16);
  if (!id) return wrap(id.error(), "create upload file");
  auto path = folder_ / *id;
  // O_EXCL makes an id that already has a file fail here instead of overwriting that upload.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failf("create upload file: {}", std::strerror(errno));
  return UploadWriter(*this, std::move(*id), std::move(path), fd);
}

void UploadSpool::finished(const std::string& id, int64_t size) {
  std::lock_guard lock(mu_);
  finished_.emplace(id, size);
}

Result<SpooledFile> UploadSpool::take(std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = finished_.find(id);
  if (found == finished_.end()) return fail(kUploadNotFound);
  // Built before the erase because it reads the map entry. Lookup and erase share one lock, so two
  // callers with the same id cannot both get the file.
  SpooledFile file(folder_ / found->first, found->second);
  finished_.erase(found);
  return file;
}

bool UploadSpool::discard(std::string_view id) {
  auto taken = take(id);
  return taken.has_value();  // the file goes with `taken`
}

}  // namespace quenlo::bridge
