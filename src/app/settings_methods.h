// The settings page's methods: the configuration (read, and changed member by member), the web
// search keys and the engine's access key, and the image picker of the settings.
#pragma once

#include <nlohmann/json.hpp>

#include "app/api_keys.h"
#include "app/desktop.h"
#include "app/engine_session.h"
#include "app/held_config.h"
#include "app/model_types.h"
#include "app/running.h"
#include "app/shown_images.h"
#include "bridge/dispatcher.h"

namespace quenlo::app {

struct SettingsDeps {
  HeldConfig& config;
  EngineSession& engine;
  const RunningRecord& running;
  Desktop& desktop;
  Environment environment;
  ShownImages& shownImages;  // told of every picked image, so the page may show it
};

class SettingsMethods {
 public:
  explicit SettingsMethods(SettingsDeps deps) : deps_(std::move(deps)) {}

  void registerMethods(bridge::Dispatcher& dispatcher);

  config::Config GetConfig();
  // Applies the members `patch` names to the configuration as it stands when the change is
  // made, so a member the page did not send keeps its value — also one changed since the page
  // read the record (the model a switch saved, the knowledge-base switch). The page sends only
  // what the user changed; a whole record still works and replaces every member it holds.
  // Errors: "配置验证失败: …" for a member of the wrong type or a value out of range.
  Status UpdateConfig(const nlohmann::ordered_json& patch);
  SearchAPIKeys GetSearchAPIKeys();
  Status SetSearchAPIKeys(const Running& running, const SearchAPIKeys& keys);
  bool HasServerAPIKey(const Running& running);
  Status SetServerAPIKey(const Running& running, const std::string& key);
  Result<std::string> SelectImageFile();

 private:
  // The chat service, the embedder and the engine's client follow a changed configuration.
  void takeEffect(const config::Config& config);

  SettingsDeps deps_;
};

}  // namespace quenlo::app
