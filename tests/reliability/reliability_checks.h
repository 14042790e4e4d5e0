// Checks of an application folder after the program was killed, shared by the reliability
// tests: the database, the configuration and the key file as they lie on disk, and the
// history as the restarted program shows it.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "program_fixture.h"

namespace quenlo::app::testing {

// SQLite's own verdict on the database file ("ok" when sound).
std::string databaseIntegrity(const std::filesystem::path& database);

// config.json parses and passes the program's validation; the error text otherwise.
std::string configurationProblem(const std::filesystem::path& configFile);

std::string fileBytes(const std::filesystem::path& file);

// Every stored message by id with its role and text, as the program returns them.
std::map<std::string, std::string> storedMessages(const Program& program);

// Cycles per test: a few under ctest, more for a soak run.
int reliabilityCycles(int fallback);

// A generator whose seed is printed, so a failing run can be repeated with QUENLO_SEED.
std::mt19937 seededRandom();

}  // namespace quenlo::app::testing
