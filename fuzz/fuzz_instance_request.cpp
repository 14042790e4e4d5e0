// The single-instance socket's request, as the running copy reads it from whatever connects:
// any bytes, sent whole or in part, with the client's end closed or left open. The read always
// ends within its time-out, keeps at most 16 bytes, and only the exact show request asks to show
// the window.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/instance_request.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenlo::fuzz::InputReader input(data, size);
  const bool closesItsEnd = input.flag();
  const std::string sent(input.rest().substr(0, 4096));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int wake[2];
  if (::pipe(wake) != 0) return 0;
  (void)::write(pair[1], sent.data(), sent.size());
  if (closesItsEnd) ::shutdown(pair[1], SHUT_WR);

  constexpr std::chrono::milliseconds kTimeout{5};
  const auto started = std::chrono::steady_clock::now();
  const std::string request = quenlo::app::readInstanceRequest(pair[0], wake[0], kTimeout);
  const auto took = std::chrono::steady_clock::now() - started;
  for (int fd : {pair[0], pair[1], wake[0], wake[1]}) ::close(fd);

  if (took > kTimeout + std::chrono::milliseconds(200)) quenlo::fuzz::propertyBroken("the read outlasted its time-out");
  if (request.size() > 16) quenlo::fuzz::propertyBroken("the read kept more than 16 bytes");
  if (!sent.starts_with(request)) quenlo::fuzz::propertyBroken("the read kept bytes that were not sent");
  const bool show = request == quenlo::app::kShowRequest;
  if (show && !sent.starts_with(quenlo::app::kShowRequest)) quenlo::fuzz::propertyBroken("a request that was not sent shows the window");
  return 0;
}
