/*
 * Inspects what a stopped or running program has stored and sets up repeatable test runs. The disk
 * checks open the files directly, without a running program, and report as text: the database
 * check returns SQLite's verdict, the configuration check an empty string when nothing is wrong.
 * The history check instead asks a live program over its calls. Two environment variables override
 * the cycle count and the random seed.
 */
#include "reliability_checks.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/config.h"

namespace quenlo::app::testing {

std::string databaseIntegrity(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing database is an error; creating one would give an empty
  // file that passes the check.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // The message is copied before the close because it belongs to the handle, which SQLite
    // usually allocates even when opening fails.
    std::string error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return error;
  }
  std::string verdict;
  // Runs once per result row: a sound database gives the single row "ok", a damaged one a row per
  // problem, joined here with "; ". Returning 0 lets the query go on.
  auto collect = [](void* out, int, char** values, char**) {
    auto& text = *static_cast<std::string*>(out);
    if (!text.empty()) text += "; ";
    text += values[0] ? values[0] : "(null)";
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &verdict, &error) != SQLITE_OK) {
    verdict = error ? error : "integrity_check failed";
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return verdict;
}

std::string configurationProblem(const std::filesystem::path& configFile) {
  auto loaded = config::Load(configFile);
  if (!loaded) return loaded.error().message();
  if (loaded->rejected) return "config.json failed validation: " + loaded->rejected->reason.message();
  return "";
}

std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::map<std::string, std::string> storedMessages(const Program& program) {
  std::map<std::string, std::string> messages;
  // The answers are kept in variables: a range-for over a member of a temporary would read freed memory.
  // at(): a missing member of a const answer (a failed call) would be undefined behaviour with [].
  const Json conversations = program.call("GetConversations");
  if (!conversations.contains("result")) {
    // ADD_FAILURE marks the test failed but does not leave it, so the caller carries on with an
    // empty map.
    ADD_FAILURE() << "GetConversations failed: " << conversations.dump();
    return messages;
  }
  for (const auto& conversation : conversations.at("result")) {
    const Json listed = program.call("GetMessages", {conversation.at("id")});
    for (const auto& message : listed.at("result")) {
      messages[message["id"].get<std::string>()] = message["role"].get<std::string>() + ": " + message["content"].get<std::string>();
    }
  }
  return messages;
}

int reliabilityCycles(int fallback) {
  const char* value = std::getenv("QUENLO_RELIABILITY_CYCLES");
  // atoi gives 0 for text that is not a number, so such a value, like 0 or a negative one, still
  // runs one cycle.
  return value ? std::max(1, std::atoi(value)) : fallback;
}

std::mt19937 seededRandom() {
  const char* value = std::getenv("QUENLO_SEED");
  const unsigned seed = value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : std::random_device{}();
  std::cout << "random seed " << seed << " (repeat with QUENLO_SEED=" << seed << ")\n";
  return std::mt19937(seed);
}

}  // namespace quenlo::app::testing
