/*
 * Fetches one file of a repository into a folder, continuing a ".part" file left by an earlier
 * try. DownloadFile() hashes what is there, checks the disk space, asks the hub for the location
 * and streams the rest, feeding the digest as pieces arrive. Size and digest are checked before
 * the part is renamed, so the final name stands for a complete file. Error kinds tell the caller
 * what to do next: kTransferCut can be continued, while a full disk or a wrong digest has its own
 * kind.
 */
#include "hub/file_download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/http_client.h"

namespace quenlo::hub {
namespace {

namespace fs = std::filesystem;

// Threshold for a write, not a limit: the piece that crosses it is written along with the rest.
constexpr size_t kWriteChunk = 1 << 20;
// A file host that sends nothing for this long has dropped the transfer without saying so.
constexpr auto kStallTimeout = std::chrono::seconds(60);

// A running SHA-256 that takes bytes in file order. hex() finishes the digest, so it is called
// once, at the end; starting over means assigning a new object.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    // Two lower-case digits per byte, so 10 becomes "0a"; the text is compared directly with the
    // expected digest.
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

Result<int64_t> systemFreeBytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return failf("free space of {}: {}", folder.string(), std::strerror(errno));
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize. Widening before multiplying keeps large disks from overflowing.
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

// What a part file already holds: its length, hashed (read once, as a resume needs the digest of
// the whole file).
Result<int64_t> hashExisting(const fs::path& part, Sha256& digest) {
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  // No part file is the normal first try: zero bytes, and the digest stays untouched.
  if (fd < 0) return errno == ENOENT ? Result<int64_t>(0) : failf("read {}: {}", part.string(), std::strerror(errno));
  int64_t total = 0;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    digest.add({buffer, static_cast<size_t>(got)});
    total += got;
  }
  ::close(fd);
  return total;
}

// A failed write: a full disk is told as such, whatever write it happened in.
Status writeFailure(const fs::path& part, int error) {
  // A used-up quota counts as a full disk too, since the remedy is the same: free some room.
  if (error == ENOSPC || error == EDQUOT) {
    return fail(Error(fmt::format("{}：写入 {} 时磁盘已满", kDiskFull.name, part.string()), &kDiskFull));
  }
  return failf("write {}: {}", part.string(), std::strerror(error));
}

}  // namespace

Status EnsureFreeSpace(const fs::path& folder, int64_t bytes, int64_t spareBytes, std::string_view what,
                       const std::function<Result<int64_t>(const fs::path&)>& freeBytes) {
  auto free = freeBytes ? freeBytes(folder) : systemFreeBytes(folder);
  if (!free) return std::unexpected(free.error());
  // The spare room is required even when no bytes are missing. For 300 MiB and a spare of 512 MiB,
  // exactly 812 MiB free is enough and one byte less is refused.
  const int64_t needed = bytes + spareBytes;
  if (*free < needed) {
    return fail(Error(fmt::format("磁盘空间不足：{} 需要 {} MB，可用 {} MB", what, needed >> 20, *free >> 20), &kDiskFull));
  }
  return {};
}

Result<fs::path> DownloadFile(const Context& ctx, const HubClient& hub, const FileDownload& download) {
  std::error_code error;
  fs::create_directories(download.folder, error);
  if (error) return failf("create {}: {}", download.folder.string(), error.message());
  const fs::path target =
      download.folder / (download.targetName.empty() ? fs::path(download.file.path).filename() : fs::path(download.targetName));
  fs::path part = target;
  // Appended to the whole name, not put in place of the extension: "a.gguf" becomes "a.gguf.part".
  part += ".part";

  // The digest must cover the file from its first byte, so the kept part goes in before new data.
  // From here on, `done` and the digest describe the same bytes.
  Sha256 digest;
  auto kept = hashExisting(part, digest);
  if (!kept) return std::unexpected(kept.error());
  int64_t done = *kept;
  if (done > download.file.size) {  // not a beginning of this file: start over
    fs::remove(part, error);
    digest = Sha256();
    done = 0;
  }
  if (auto space = EnsureFreeSpace(download.folder, download.file.size - done, download.spareBytes, download.file.path,
                                   download.freeBytes);
      !space) {
    return std::unexpected(space.error());
  }

  auto location = hub.Resolve(ctx, download.repository, download.revision, download.file.path);
  if (!location) return std::unexpected(location.error());

  // With O_APPEND new bytes land after the kept ones, and after the truncation below they land at
  // the start again without a seek.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failf("write {}: {}", part.string(), std::strerror(errno));
  auto headers = hub.headersFor(location->sameHost);
  // Offsets count from zero: with 1000 bytes kept, 0 to 999 are there and "bytes=1000-" asks for
  // the rest.
  if (done > 0) headers.emplace_back("Range", fmt::format("bytes={}-", done));
  int writeError = 0;
  // Pieces come in some kilobytes at a time; they reach the disk a mebibyte at a time.
  std::string pending;
  pending.reserve(kWriteChunk);
  const auto flush = [&] {
    // After a failed write nothing more is written, so the part file keeps an unbroken beginning;
    // the first error is the one reported.
    if (pending.empty() || writeError != 0) return writeError == 0;
    for (std::string_view rest = pending; !rest.empty();) {
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        writeError = written < 0 ? errno : ENOSPC;  // no progress on a regular file: no room
        break;
      }
      // write() may take less than it was given, so the loop goes on with what is left.
      rest.remove_prefix(static_cast<size_t>(written));
    }
    pending.clear();
    return writeError == 0;
  };
  auto streamed = http::stream(
      ctx, {.url = location->url, .headers = headers, .stall_timeout = kStallTimeout},
      {.on_head =
           [&](const http::Response& head) {
             // A server that ignores the range sends the whole file again.
             if (done > 0 && head.status == 200) {
               // File, digest and count must restart together; otherwise the whole file would be
               // added after the old part and both checks would fail.
               if (::ftruncate(fd, 0) != 0) return false;
               digest = Sha256();
               done = 0;
             }
             // Refuses other answers, so the text of an error page does not end up in the part
             // file.
             return head.status == 200 || head.status == 206;
           },
       .on_data =
           [&](std::string_view piece) {
             pending.append(piece);
             if (pending.size() >= kWriteChunk && !flush()) return false;
             digest.add(piece);
             // Counts bytes received, which can be up to a chunk ahead of what is on disk.
             done += static_cast<int64_t>(piece.size());
             if (download.progress) download.progress({done, download.file.size});
             return true;
           }});
  flush();  // what came before a cut is kept for the next try
  ::close(fd);
  // Looked at before the stream's own result, since a failed write also ends the stream and would
  // otherwise be told as a cut connection.
  if (writeError != 0) return std::unexpected(writeFailure(part, writeError).error());
  if (!streamed) {
    // A cancelled transfer is not marked kTransferCut, so the queue does not try it again.
    if (ctx.done()) return wrap(streamed.error(), "download " + download.file.path);
    return fail(Error(fmt::format("download {}: {}", download.file.path, streamed.error().message()), &kTransferCut));
  }
  if (streamed->status != 200 && streamed->status != 206) {
    return std::unexpected(statusError(streamed->status, "download " + download.file.path).error());
  }
  // A stream can end without an error and still be short; the part stays for the next try.
  if (done != download.file.size) {
    return fail(Error(fmt::format("download {}: {} of {} bytes arrived; it continues from there next time",
                                  download.file.path, done, download.file.size),
                      &kTransferCut));
  }
  // When the listing gives no digest, the size check above is the only one.
  if (!download.file.sha256.empty() && digest.hex() != download.file.sha256) {
    // The part has to go: continuing from it would keep the wrong bytes and fail each time.
    fs::remove(part, error);
    return fail(Error(fmt::format("{}: {}", download.file.path, kDigestMismatch.name), &kDigestMismatch));
  }
  // Both names are in the same folder, so the rename is a single step and a half-written file
  // never shows under the final name.
  fs::rename(part, target, error);
  if (error) return failf("rename {}: {}", part.string(), error.message());
  return target;
}

}  // namespace quenlo::hub
