/*
 * Runs one blocking HTTP exchange per call on its own libcurl multi handle. send() and stream()
 * both go through perform(), which sets up the handle, drives it until it finishes or the context
 * ends, and turns the outcome into a Response or an Error. A Transfer on perform()'s stack is the
 * state shared with the libcurl callbacks: they collect headers, then either gather the body up to
 * its limit or pass pieces to the caller's handler. The callbacks run inside curl_multi_perform,
 * so handlers execute on the calling thread.
 */
#include "common/http_client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace quenlo::http {
namespace {

// libcurl's global setup must come before the first handle is made; call_once keeps concurrent
// first requests from running it twice.
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sizes are compared first because std::equal reads as many characters from `b` as `a` has. The
// casts matter since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string method_title(const std::string& method) {
  // Errors read like `Post "http://…": connection refused`, as the wider ecosystem prints them.
  std::string title = method;
  // Lowers everything, then raises the first letter: POST becomes post, then Post.
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(title[0]));
  return title;
}

// State of one request. libcurl holds a raw pointer to it and it holds the request by reference,
// so both must stay in place until the transfer ends.
struct Transfer {
  const Request& request;
  const StreamHandler* handler = nullptr;
  CURL* easy = nullptr;
  Response response;
  LimitedBody body;
  bool head_delivered = false;
  bool stopped_by_handler = false;
  bool body_full = false;

  Transfer(const Request& r, const StreamHandler* h) : request(r), handler(h), body(r.body_limit) {}

  // Runs on_head at most once. It is called at the first body piece rather than from on_header,
  // because by then the headers of the final response are complete and its status is known.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (handler && handler->on_head && !handler->on_head(response)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }
};

// libcurl calls this once per header line, status lines included. Returning anything but the full
// length would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();  // a new response (after 100-continue or a redirect)
    return size * count;
  }
  // Splits at the first colon only, so a value such as 10:20 keeps its own. The blank line that
  // ends the headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
      return s;
    };
    transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR. The flag set
// beforehand lets perform() tell a deliberate stop from a real failure.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  if (!transfer->deliver_head()) return 0;
  // With a handler the pieces are not stored, so the Response that stream() returns has an empty
  // body.
  if (transfer->handler) {
    if (transfer->handler->on_data && !transfer->handler->on_data(piece)) {
      transfer->stopped_by_handler = true;
      return 0;
    }
    return piece.size();
  }
  if (!transfer->body.append(piece)) {
    transfer->body_full = true;
    return 0;
  }
  return piece.size();
}

// libcurl does not copy the header list, so this owner has to outlive the transfer that uses it.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
};

struct MultiHandle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // The easy handle is detached from the multi handle before either is freed, the order libcurl
  // asks for.
  ~MultiHandle() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

void configure(CURL* easy, Transfer& transfer, CurlList& headers) {
  const Request& request = transfer.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // POST and PUT come here even with an empty body, so that a length of zero is sent. libcurl
  // keeps only the pointer, so request.body must not change during the transfer; the explicit size
  // lets it contain zero bytes.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  for (const auto& [name, value] : request.headers) {
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  headers.list = curl_slist_append(headers.list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    // Less than one byte per second on average over stall_timeout ends the transfer with the same
    // timeout code as the overall limit, so both reach the caller as kTimeout.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

Result<Response> perform(const Context& ctx, const Request& request, const StreamHandler* handler) {
  ensure_global_init();
  const std::string prefix = fmt::format("{} \"{}\"", method_title(request.method), request.url);
  // A context that has already ended fails here before any connection is made. wrap() keeps the
  // error's kind, so callers can still tell cancellation from a deadline.
  if (auto err = ctx.err()) return std::unexpected(err->wrap(prefix));

  MultiHandle handles;
  Transfer transfer(request, handler);
  transfer.easy = handles.easy;
  CurlList headers;
  configure(handles.easy, transfer, headers);
  curl_multi_add_handle(handles.multi, handles.easy);

  // Cancellation may come from another thread while this one sleeps in curl_multi_poll;
  // curl_multi_wakeup is the multi call meant for that and makes the poll return at once.
  auto wake = ctx.on_cancel([multi = handles.multi] { curl_multi_wakeup(multi); });
  int still_running = 1;
  while (still_running) {
    if (curl_multi_perform(handles.multi, &still_running) != CURLM_OK) break;
    // Completion is tested first, so a transfer that finishes in the same round as a cancellation
    // still returns its result.
    if (!still_running || ctx.done()) break;
    // Wake at least every 100 ms to notice a passed deadline.
    curl_multi_poll(handles.multi, nullptr, 0, 100, nullptr);
  }
  // Unregisters the callback, which holds the raw multi handle, before that handle is freed on
  // return.
  wake = {};

  if (still_running) {
    return std::unexpected(ctx.err().value_or(Error(kCanceled)).wrap(prefix));
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  // The transfer's own result arrives as a message; curl_multi_perform reports only problems of
  // the multi handle itself.
  while (CURLMsg* message = curl_multi_info_read(handles.multi, &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  bool ended_by_us = transfer.stopped_by_handler || transfer.body_full;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(Error(fmt::format("{}: {}", prefix, curl_easy_strerror(code)), &kTimeout));
  }
  // A write error after a handler stop or a full body counts as success: the caller gets the head
  // and whatever body was kept.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ended_by_us)) {
    return failf("{}: {}", prefix, curl_easy_strerror(code));
  }
  // A response without a body, such as a 204 or the answer to HEAD, never reaches on_body, so its
  // status is read and on_head called here. Otherwise this does nothing.
  transfer.deliver_head();
  transfer.response.body = std::move(transfer.body.text());
  return std::move(transfer.response);
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

Result<Response> send(const Context& ctx, const Request& request) {
  return perform(ctx, request, nullptr);
}

Result<Response> stream(const Context& ctx, const Request& request, const StreamHandler& handler) {
  return perform(ctx, request, &handler);
}

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 character becomes two escapes. A
// slash turns into %2F, so pass single components, not a whole URL.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quenlo::http
