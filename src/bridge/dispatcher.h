// The page's command surface: a table of named methods, each taking the JSON array of the
// call's arguments and giving a JSON result or an error whose text the page shows. Calls may
// arrive concurrently; the table is filled before the bridge starts and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::bridge {

// Why a call failed before its method ran; any other error is the method's own.
inline const ErrorKind kUnknownMethod{"unknown method"};
inline const ErrorKind kInvalidArguments{"invalid arguments"};

class Dispatcher {
 public:
  using Method = std::function<Result<nlohmann::ordered_json>(const nlohmann::ordered_json& args)>;

  // Registers a method. A name registered twice is a programming error: std::logic_error.
  void add(std::string name, Method method);

  // Runs a method. An unknown name, arguments that are not an array and a method that throws
  // all become errors; an error returned by the method is passed on with its text unchanged,
  // since that text is what the page shows.
  Result<nlohmann::ordered_json> call(std::string_view name,
                                      const nlohmann::ordered_json& args) const;

  // The registered names, sorted.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace quenlo::bridge
