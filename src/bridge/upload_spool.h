// Files the page streams through POST /api/upload wait here until a page method takes them, so
// a large file crosses the bridge as raw bytes on disk instead of Base64 inside a call: the
// program holds at most one copy of it, when the taker reads it.
//
// Each upload is a file named by a random id (32 hexadecimal digits, mode 0600) in the spool
// folder inside the data folder. An id is only ever matched against the spool's own list, so a
// caller's text never becomes a path. A taken upload belongs to its taker and is removed when
// the taker's SpooledFile goes; an upload nobody takes is removed by discard(), when it has
// waited longer than the spool keeps untaken uploads (checked at each new upload), by prepare()
// at the next start, or when the spool goes. The bytes of all uploads waiting or arriving are
// limited as a whole too, so uploads nobody takes cannot fill the disk.
//
// Thread-safe: the bridge writes uploads on its workers while page methods take them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlo::bridge {

inline constexpr ErrorKind kUploadNotFound{"未找到上传的文件（可能已取消）"};

// A finished upload in its taker's hands; the file is removed when this goes.
class SpooledFile {
 public:
  SpooledFile(std::filesystem::path path, int64_t size) : path_(std::move(path)), size_(size) {}
  SpooledFile(SpooledFile&& other) noexcept;
  SpooledFile& operator=(SpooledFile&&) = delete;
  SpooledFile(const SpooledFile&) = delete;
  ~SpooledFile();

  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  int64_t size_ = 0;
};

class UploadSpool;

// One upload being received. Destroyed before finish(), it removes its file.
class UploadWriter {
 public:
  UploadWriter(UploadWriter&& other) noexcept;
  UploadWriter& operator=(UploadWriter&&) = delete;
  UploadWriter(const UploadWriter&) = delete;
  ~UploadWriter();

  // Appends bytes; false when the disk refused them or they pass the spool's limit for one
  // file (overLimit) or for all uploads together (spoolFull).
  bool write(const char* data, size_t size);
  bool overLimit() const { return overLimit_; }
  bool spoolFull() const { return spoolFull_; }
  // The system's reason when the disk refused the bytes, else empty.
  const std::string& diskError() const { return diskError_; }
  // Flushes and closes the file and hands it to the spool; gives the upload's id.
  Result<std::string> finish();
  int64_t size() const { return written_ + static_cast<int64_t>(buffered_); }

 private:
  friend class UploadSpool;
  UploadWriter(UploadSpool& spool, std::string id, std::filesystem::path path, int fd);
  bool flush();
  void abandon();

  UploadSpool* spool_;
  std::string id_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  int64_t written_ = 0;
  int64_t reserved_ = 0;  // of the spool's total, released unless finished
  bool overLimit_ = false;
  bool spoolFull_ = false;
  std::string diskError_;
};

struct SpoolLimits {
  int64_t totalBytes;                      // of every upload waiting or arriving
  std::chrono::milliseconds untakenLifetime;  // a finished upload nobody takes is removed after it
};

class UploadSpool {
 public:
  // By default the uploads together may hold four files of the largest size, and an untaken
  // upload waits half an hour.
  UploadSpool(std::filesystem::path folder, int64_t maxBytes);
  UploadSpool(std::filesystem::path folder, int64_t maxBytes, SpoolLimits limits);
  ~UploadSpool();
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  // Creates the folder and removes whatever an earlier run left in it.
  Status prepare();
  // A new, empty upload. Error: "create upload file: <reason>".
  Result<UploadWriter> create();
  // Takes a finished upload out of the spool. Error: kUploadNotFound for an unknown id, one
  // already taken or discarded.
  Result<SpooledFile> take(std::string_view id);
  // Removes a finished upload nobody took; false when there is none by that id.
  bool discard(std::string_view id);

  int64_t maxBytes() const { return maxBytes_; }
  int64_t totalBytes() const { return limits_.totalBytes; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend class UploadWriter;
  struct Finished {
    int64_t size = 0;
    std::chrono::steady_clock::time_point at;
  };
  void finished(const std::string& id, int64_t size);
  // Counts `bytes` against the total; false when they do not fit.
  bool reserve(int64_t bytes);
  void release(int64_t bytes);
  void dropExpired();

  const std::filesystem::path folder_;
  const int64_t maxBytes_;
  const SpoolLimits limits_;
  std::mutex mu_;
  std::map<std::string, Finished, std::less<>> finished_;  // guarded by mu_
  int64_t held_ = 0;  // bytes of finished uploads and reserved by those arriving; guarded by mu_
};

}  // namespace quenlo::bridge
