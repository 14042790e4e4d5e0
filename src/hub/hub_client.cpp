/*
 * Builds addresses for the hub's JSON API, sends them through http::send and turns the answers
 * into repository and file records. SearchModels and ListFiles both go through getList, which
 * joins pages into one array, then pick members out of loosely shaped entries and skip those
 * lacking what they need. Resolve asks for headers alone and hands a redirect's target back
 * instead of following it. The origins cut out by originOf decide whether a later page is fetched
 * and whether a download address may get the token.
 */
#include "hub/hub_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "models/projector_match.h"

namespace quenlo::hub {
namespace {

using Json = nlohmann::json;

constexpr auto kCallTimeout = std::chrono::seconds(30);
// 64 MiB for the body of one page; getList applies it per request, not to the joined list.
constexpr size_t kListingLimit = 64 << 20;
// A repository's files come in pages of a thousand: far more than any model repository holds.
constexpr int kMaxPages = 100;

// The path of a repository and a file, each segment percent-encoded; '/' kept between them.
std::string encodedPath(const std::string& path) {
  // A slash is written before every segment but the first, so empty segments survive: "/a" stays
  // "/a" and "a/" stays "a/". The `<=` lets the loop run once more for the empty segment after a
  // trailing slash.
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (!out.empty() || start > 0) out += '/';
    out += http::url_encode(std::string_view(path).substr(start, end - start));
    start = end + 1;
  }
  return out;
}


// The address of the next page a `Link` header names (rel="next"); empty when there is none.
std::string nextPage(const std::string& link) {
  // The header is taken entry by entry, split at commas. The rel text must follow the closing '>'
  // of the same entry, so the same words inside an address do not count, and an entry for another
  // relation is passed over.
  for (size_t start = 0; start < link.size();) {
    const size_t end = std::min(link.find(',', start), link.size());
    const std::string_view entry = std::string_view(link).substr(start, end - start);
    const size_t open = entry.find('<'), close = entry.find('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
        entry.find("rel=\"next\"", close) != std::string_view::npos) {
      return std::string(entry.substr(open + 1, close - open - 1));
    }
    start = end + 1;
  }
  return "";
}

// A JSON list the hub answers with, its first page or every page; `what` names the call in its
// errors. A next page on another host is not followed: the token would go with it.
enum class Pages { first, all };
Result<Json> getList(const Context& ctx, std::string url, const http::Headers& headers, std::string_view what,
                     Pages pages) {
  Json all = Json::array();
  // Taken once from the first address, so every later page is held to the host the call began
  // with.
  const std::string origin = originOf(url);
  for (int page = 0; !url.empty(); ++page) {
    // Pages count from 0: a hundred are read, and an address for one more is an error rather than
    // a list cut short without notice.
    if (page == kMaxPages) return failf("{}: more than {} pages", what, kMaxPages);
    auto answer = http::send(ctx, {.url = url, .headers = headers, .timeout = kCallTimeout, .body_limit = kListingLimit});
    if (!answer) return wrap(answer.error(), what);
    if (answer->status != 200) return std::unexpected(statusError(answer->status, what).error());
    // With exceptions off, malformed text parses to a discarded value, which is no array either,
    // so the next check covers both cases.
    Json list = Json::parse(answer->body, nullptr, false);
    if (!list.is_array()) return failf("{}: the answer is not a list", what);
    for (auto& entry : list) all.push_back(std::move(entry));
    // For Pages::first the address becomes empty, which ends the loop after one round.
    url = pages == Pages::all ? nextPage(answer->header("Link")) : "";
    // A target given as a path alone gets the origin put before it; otherwise originOf would find
    // no scheme and the page would be refused as foreign.
    if (url.starts_with("/")) url = origin + url;
    if (!url.empty() && originOf(url) != origin) return failf("{}: the next page is on another host ({})", what, originOf(url));
  }
  return all;
}

// Missing, null, text and fractional values all give 0, so a caller cannot tell an absent number
// from a real zero.
int64_t integer(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

}  // namespace

// Yields an error whatever the status, 200 included, so callers test for 200 first. Those
// returning another Result type take the error out of it.
Status statusError(long status, std::string_view what) {
  if (status == 401 || status == 403) return fail(kGatedRepository);
  if (status == 404) return fail(kNotOnTheHub);
  return failf("{}: the hub answered {}", what, status);
}

// The search for the end starts 3 characters past the scheme, behind "://", so those slashes do
// not end the origin. Lower-casing makes addresses that differ only in the capitals of the host
// compare equal.
std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return models::ascii_lower(std::string_view(url).substr(0, end));
}

// The address formats below put their own '/' after the endpoint, so trailing ones are dropped
// here.
HubClient::HubClient(HubEndpoint endpoint) : endpoint_(std::move(endpoint)) {
  while (!endpoint_.address.empty() && endpoint_.address.back() == '/') endpoint_.address.pop_back();
}

// Whether the host is the hub's is the caller's finding, such as Location::sameHost; an empty
// token gives no header at all.
std::vector<std::pair<std::string, std::string>> HubClient::headersFor(bool sameHost) const {
  if (!sameHost || endpoint_.token.empty()) return {};
  return {{"Authorization", "Bearer " + endpoint_.token}};
}

Result<std::vector<HubRepository>> HubClient::SearchModels(const Context& ctx, const std::string& query, int limit) const {
  const auto url = fmt::format("{}/api/models?search={}&filter=gguf&sort=downloads&direction=-1&limit={}", endpoint_.address,
                               http::url_encode(query), limit);
  auto list = getList(ctx, url, headersFor(true), "search the hub", Pages::first);
  if (!list) return std::unexpected(list.error());
  std::vector<HubRepository> found;
  for (const auto& entry : *list) {
    // `entry` is const, and operator[] on a const object must not be given a missing key, so
    // contains comes first.
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    const auto gated = entry.find("gated");
    found.push_back({.id = entry["id"].get<std::string>(),
                     .downloads = integer(entry, "downloads"),
                     .likes = integer(entry, "likes"),
                     // "auto", "manual" or true for a gated repository; false otherwise
                     .gated = gated != entry.end() && !(gated->is_boolean() && !gated->get<bool>()) && !gated->is_null()});
  }
  return found;
}

Result<std::vector<HubFile>> HubClient::ListFiles(const Context& ctx, const std::string& repository,
                                                  const std::string& revision) const {
  // The repository keeps its '/' between owner and name, while the revision is encoded as a single
  // segment, so a branch name with a slash does not add a level to the address.
  const auto url = fmt::format("{}/api/models/{}/tree/{}?recursive=true", endpoint_.address, encodedPath(repository),
                               http::url_encode(revision));
  auto list = getList(ctx, url, headersFor(true), "list the repository's files", Pages::all);
  if (!list) return std::unexpected(list.error());
  std::vector<HubFile> files;
  for (const auto& entry : *list) {
    if (!entry.is_object() || entry.value("type", "") != "file" || !entry.contains("path")) continue;
    HubFile file{.path = entry.value("path", ""), .size = integer(entry, "size")};
    // The size in the large-file record wins when positive: 130 outside and 4000 inside gives
    // 4000, while a record without a size keeps 130.
    if (auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
      file.sha256 = lfs->value("oid", "");
      file.size = integer(*lfs, "size") > 0 ? integer(*lfs, "size") : file.size;
    }
    files.push_back(std::move(file));
  }
  return files;
}

Result<HubClient::Location> HubClient::Resolve(const Context& ctx, const std::string& repository,
                                               const std::string& revision, const std::string& path) const {
  const auto url = fmt::format("{}/{}/resolve/{}/{}", endpoint_.address, encodedPath(repository),
                               http::url_encode(revision), encodedPath(path));
  // Asked without the body and without following: the redirect's target is told apart first.
  auto answer = http::send(ctx, {.method = "HEAD", .url = url, .headers = headersFor(true), .timeout = kCallTimeout,
                                 .follow_redirects = false});
  if (!answer) return wrap(answer.error(), "find the file on the hub");
  // Starts out as the answer for a plain 200; a redirect below replaces only the address and the
  // host flag. The commit comes from this first answer in both cases.
  Location location{.url = url, .sameHost = true, .commit = answer->header("X-Repo-Commit")};
  if (answer->status >= 300 && answer->status < 400) {
    std::string target = answer->header("Location");
    if (target.empty()) return fail("find the file on the hub: a redirect without a target");
    if (target.starts_with("/")) target = endpoint_.address + target;
    location.url = target;
    // The origins are compared, not the mere fact of a redirect, so one that stays on the hub
    // keeps the token.
    location.sameHost = originOf(target) == originOf(endpoint_.address);
  } else if (answer->status != 200) {
    return std::unexpected(statusError(answer->status, "find the file on the hub").error());
  }
  return location;
}

}  // namespace quenlo::hub
