// The model hub's public HTTP API, as Quenlo reads it: a search for GGUF repositories, the files
// of one repository at one revision, and the address that serves a file's bytes. The access
// token, when set, is sent to the hub endpoint only: a file's bytes come from another host after
// a redirect, which never sees it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace quenlo::hub {

// A repository the hub refuses without (or with the wrong) access token: 401 or 403.
inline constexpr ErrorKind kGatedRepository{"该模型仓库需要访问令牌：请在设置中填写模型中心的访问令牌"};
inline constexpr ErrorKind kNotOnTheHub{"模型中心上没有这个仓库或文件"};

struct HubRepository {
  std::string id;  // "owner/name"
  int64_t downloads = 0;
  int64_t likes = 0;
  bool gated = false;
};

struct HubFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;  // of a large-file-store file; empty for a small one
};

struct HubEndpoint {
  std::string address;  // such as https://huggingface.co, without a trailing slash
  std::string token;    // empty: none
};

class HubClient {
 public:
  explicit HubClient(HubEndpoint endpoint);

  Result<std::vector<HubRepository>> SearchModels(const Context& ctx, const std::string& query, int limit) const;
  // Every file of the repository at `revision` (a branch or a commit).
  Result<std::vector<HubFile>> ListFiles(const Context& ctx, const std::string& repository,
                                         const std::string& revision) const;

  // Where the bytes of `path` are served: the redirect's target, or the resolve address itself
  // when the hub serves them directly; and the commit the hub resolved `revision` to.
  struct Location {
    std::string url;
    bool sameHost = true;  // the address is the hub endpoint's, so the token may go with it
    std::string commit;
  };
  Result<Location> Resolve(const Context& ctx, const std::string& repository, const std::string& revision,
                           const std::string& path) const;

  // The headers a request to `url` carries: the token only for the hub endpoint's own host.
  std::vector<std::pair<std::string, std::string>> headersFor(bool sameHost) const;

 private:
  HubEndpoint endpoint_;
};

// A status the hub (or its file host) answered instead of 200: kGatedRepository for 401 and
// 403, kNotOnTheHub for 404, else "<what>: the hub answered N".
Status statusError(long status, std::string_view what);

// The scheme, host and port of an address ("https://host:8443"), for telling hosts apart.
std::string originOf(const std::string& url);

}  // namespace quenlo::hub
