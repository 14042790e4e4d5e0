// Starting a child process the way the engine must run: in a process group of its own (so a
// stop reaches the engine and every model instance it starts), with the parent-death signal set
// (so it cannot outlive this application, even one that is killed), with standard output and
// error on one pipe, standard input on /dev/null, and no other descriptor of this process.
// LaunchPipes changes the standard streams for children that are talked to (tool servers):
// standard input on a pipe, standard error on a pipe of its own.
//
// The parent-death signal fires when the *thread* that forked the child ends, not the process.
// Children are therefore forked by one launcher thread that lives as long as the process,
// whatever thread asks for the start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace quenlo::engine {

struct LaunchCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;         // after the executable's own name
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  std::filesystem::path working_dir;     // empty: this process's own
};

// The defaults are the engine's: no input, output and error on one pipe.
struct LaunchPipes {
  bool input = false;           // standard input on a pipe instead of /dev/null
  bool separate_error = false;  // standard error on a pipe of its own
};

struct LaunchedProcess {
  pid_t pid = -1;      // also the id of its process group
  int output_fd = -1;  // read end of its standard output (and error, unless separate); the caller closes it
  int input_fd = -1;   // write end of its standard input when asked for; the caller closes it
  int error_fd = -1;   // read end of its standard error when asked for; the caller closes it
};

// Starts the command. Fails ("chdir <folder>: …", "exec <path>: …", "fork: …") without leaving
// a process behind. Every descriptor handed back is close-on-exec, so later children do not
// inherit them (a server's input would otherwise never see its end).
Result<LaunchedProcess> LaunchInOwnGroup(const LaunchCommand& command, const LaunchPipes& pipes = {});

}  // namespace quenlo::engine
