/*
 * Maps method names to callables and turns each call's outcome into JSON or an error. Misuse in
 * add() throws, while call() converts what a method throws. methods_ has no lock, so registration
 * must finish before calls start on other threads.
 */
#include "bridge/dispatcher.h"

#include <exception>
#include <stdexcept>

#include "bridge/method_binding.h"
#include "common/log.h"

namespace quenlo::bridge {

void Dispatcher::add(std::string name, Method method) {
  if (!method) throw std::logic_error("bridge method without a body: " + name);
  auto [it, inserted] = methods_.try_emplace(std::move(name), std::move(method));
  // On a duplicate the first method stays in place, and `it` points to its entry.
  if (!inserted) throw std::logic_error("bridge method registered twice: " + it->first);
}

Result<nlohmann::ordered_json> Dispatcher::call(std::string_view name,
                                                const nlohmann::ordered_json& args) const {
  auto it = methods_.find(name);
  auto refuse = [](const ErrorKind& kind, std::string message) {
    // The Error receives the kind's address, so pass kinds that outlive it, like the two
    // constants.
    return std::unexpected(Error(std::move(message), &kind));
  };
  if (it == methods_.end()) return refuse(kUnknownMethod, fmt::format("unknown method: {}", name));
  if (!args.is_array()) return refuse(kInvalidArguments, fmt::format("{}: invalid arguments: expected an array", name));
  // A wrong argument from the page, or a fault inside a method, must not end the program:
  // it becomes the call's error.
  try {
    return it->second(args);
  } catch (const ArgumentError& e) {
    return refuse(kInvalidArguments, fmt::format("{}: invalid arguments: {}", name, e.what()));
  } catch (const nlohmann::json::exception& e) {
    // Catches JSON exceptions from anywhere in the method, not just from reading arguments. This
    // handler must precede std::exception, their base class, or they would become internal errors.
    return refuse(kInvalidArguments, fmt::format("{}: invalid arguments: {}", name, e.what()));
  } catch (const std::exception& e) {
    log::error("[bridge] method failed with an exception", {{"method", name}, {"error", e.what()}});
    return failf("{}: internal error: {}", name, e.what());
  } catch (...) {
    log::error("[bridge] method failed with an unknown exception", {{"method", name}});
    return failf("{}: internal error", name);
  }
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

}  // namespace quenlo::bridge
