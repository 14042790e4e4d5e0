// A small program hosting Servers for the test that kills it: mcp_host <app folder>
// <servers.json in the stored form> <file to write the process groups to>. Waits forever.
#include <chrono>
#include <fstream>
#include <thread>

#include "common/file_io.h"
#include "mcp/mcp_servers.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto text = quenlo::readFile(argv[2]);
  auto configs = text ? quenlo::mcp::FromStoredJSON(nlohmann::json::parse(*text, nullptr, false))
                      : std::unexpected(text.error());
  if (!configs) return 3;
  quenlo::mcp::Servers servers({.appDir = argv[1]});
  servers.configure(*configs);
  for (;;) {
    auto statuses = servers.statuses();
    const bool ready = std::all_of(statuses.begin(), statuses.end(), [](const auto& s) {
      return s.state == quenlo::mcp::ServerState::ready;
    });
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::ofstream groups(std::string(argv[3]) + ".part");
    for (int group : servers.processGroups()) groups << group << "\n";
  }
  std::rename((std::string(argv[3]) + ".part").c_str(), argv[3]);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
