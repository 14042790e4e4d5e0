// One file of the hub into a folder: under "<name>.part" while it comes in, continued where it
// stopped (HTTP Range) after a cancel, a cut connection or a restart, checked against the
// SHA-256 the hub lists for it while the bytes arrive, and renamed into place only once it is
// whole and verified. A file that fails its check is removed and the failure told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "hub/hub_client.h"

namespace quenlo::hub {

inline constexpr ErrorKind kDigestMismatch{"下载的文件校验失败（SHA-256 不符），已删除"};
inline constexpr ErrorKind kDiskFull{"磁盘空间不足"};
// The connection ended before the file was whole; what arrived is kept for the next try.
inline constexpr ErrorKind kTransferCut{"下载中断"};

struct DownloadProgress {
  int64_t done = 0;   // bytes of the file on disk
  int64_t total = 0;
};

struct FileDownload {
  std::string repository;
  std::string revision;  // a commit, so a repository changed meanwhile cannot mix files
  HubFile file;
  std::filesystem::path folder;
  // The name the file gets there; empty: its own.
  std::string targetName;
  // Space the download must leave free beyond the file itself.
  int64_t spareBytes = 256 << 20;
  // Free bytes of the folder's file system; the system's own answer when unset.
  std::function<Result<int64_t>(const std::filesystem::path&)> freeBytes;
  std::function<void(const DownloadProgress&)> progress;
};

// Refuses with kDiskFull unless `folder`'s file system has `bytes` and `spareBytes` free; `what`
// names the download in the refusal. `freeBytes` as in FileDownload.
Status EnsureFreeSpace(const std::filesystem::path& folder, int64_t bytes, int64_t spareBytes, std::string_view what,
                       const std::function<Result<int64_t>(const std::filesystem::path&)>& freeBytes);

// The file's final path once downloaded and verified.
Result<std::filesystem::path> DownloadFile(const Context& ctx, const HubClient& hub, const FileDownload& download);

}  // namespace quenlo::hub
