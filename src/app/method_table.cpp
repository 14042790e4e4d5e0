/*
 * Connects method names to C++ calls: registerMethods runs six helpers in turn, and each hands
 * bind_method a name together with a lambda that forwards to the App, to its engine session or to
 * its desktop. The lambda's parameter list fixes the argument types and their order for that name,
 * and its return value is the method's result. The lambdas keep no state of their own; they hold
 * references, so the App and its engine session must exist for as long as the dispatcher can call
 * them. Guards against calls that come too early belong to the methods behind the lambdas, not to
 * this table.
 */
#include "app/method_table.h"

#include "bridge/method_binding.h"

namespace quenlo::app {
namespace {

using Json = nlohmann::ordered_json;
using bridge::bind_method;

// Capturing by reference is sound here although the lambdas outlive this function: `app` is itself
// a reference, so they refer to the App and not to the parameter. A local variable captured the
// same way would dangle after registration.
void registerChatMethods(bridge::Dispatcher& d, App& app) {
  // Returns as soon as the send has been accepted and its worker launched. A later failure reaches
  // the page as a stream event, not as this call's result; RegenerateMessage below works the same
  // way.
  bind_method(d, "SendMessage", [&](const chat::SendMessageParams& params) { return app.SendMessage(params); });
  bind_method(d, "RegenerateMessage",
              [&](const std::string& id, const std::string& mode) { return app.RegenerateMessage(id, mode); });
  // Gives no result, so the page cannot tell from this call whether anything was running.
  // StopThinking below does return a status and fails when there is no answer to stop.
  bind_method(d, "StopGeneration", [&] { app.StopGeneration(); });
  bind_method(d, "StopThinking", [&] { return app.StopThinking(); });
  bind_method(d, "GetConversations", [&] { return app.GetConversations(); });
  bind_method(d, "GetMessages", [&](const std::string& id) { return app.GetMessages(id); });
  bind_method(d, "CreateConversation", [&] { return app.CreateConversation(); });
  bind_method(d, "RenameConversation",
              [&](const std::string& id, const std::string& title) { return app.RenameConversation(id, title); });
  bind_method(d, "DeleteConversation", [&](const std::string& id) { return app.DeleteConversation(id); });
  bind_method(d, "DeleteMessage", [&](const std::string& id) { return app.DeleteMessage(id); });
  bind_method(d, "SearchMessages", [&](const std::string& query) { return app.SearchMessages(query); });
  bind_method(d, "ExportConversation",
              [&](const std::string& id, const std::string& format) { return app.ExportConversation(id, format); });
  bind_method(d, "ExportConversationWithDialog", [&](const std::string& id, const std::string& format) {
    return app.ExportConversationWithDialog(id, format);
  });
  // Hands the list over once: a second call gets an empty list, because App::GetCleanupResult
  // empties what it returns.
  bind_method(d, "GetCleanupResult", [&] { return app.GetCleanupResult(); });
}

// The engine's own methods go to the engine session; those that need the chat service, the
// window or the hardware report go to the App.
void registerEngineMethods(bridge::Dispatcher& d, App& app) {
  // Fetched once at registration, and the lambdas below keep referring to this one session. The
  // App must therefore keep the same session object and change it in place, never swap it for
  // another.
  EngineSession& engine = app.engine();
  bind_method(d, "GetServerStatus", [&] { return engine.status(); });
  bind_method(d, "GetServerLogs", [&] { return engine.engineOutput(); });
  bind_method(d, "GetAvailableModels", [&] { return engine.availableModels(); });
  bind_method(d, "SwitchModel", [&](const std::string& name) { return engine.switchModel(name); });
  bind_method(d, "ReloadModels", [&] { return engine.reloadModels(); });
  bind_method(d, "DeleteModel", [&](const std::string& name) { return engine.deleteModel(name); });
  bind_method(d, "GetSetupState", [&] { return engine.setupState(); });
  bind_method(d, "FindEngines", [&] { return app.FindEngines(); });
  bind_method(d, "UseEngine", [&](const std::string& path) { return app.UseEngine(path); });
  bind_method(d, "FindModelFolders", [&] { return app.FindModelFolders(); });
  bind_method(d, "UseModelFolder", [&](const std::string& path) { return app.UseModelFolder(path); });
  // The argument may be left out. An absent list becomes an empty one, which App::CheckRPCWorkers
  // takes as a request to check the configured workers, so leaving it out and passing an empty
  // list have the same effect.
  bind_method(d, "CheckRPCWorkers", [&](std::optional<std::vector<std::string>> addresses) {
    return app.CheckRPCWorkers(std::move(addresses).value_or(std::vector<std::string>{}));
  });
  bind_method(d, "StartWithoutRPCWorkers", [&] { return app.StartWithoutRPCWorkers(); });
  bind_method(d, "GetModelCapabilities", [&] { return app.GetModelCapabilities(); });
  bind_method(d, "GetSmartParams", [&] { return app.GetSmartParams(); });
  bind_method(d, "CountTokens", [&](const std::vector<llm::ChatMessage>& messages) { return engine.countTokens(messages); });
  bind_method(d, "Tokenize", [&](const std::string& text) { return engine.tokenize(text); });
  bind_method(d, "ApplyTemplate",
              [&](const std::vector<llm::ChatMessage>& messages) { return engine.applyTemplate(messages); });
  bind_method(d, "GetLoraAdapters", [&] { return engine.loraAdapters(); });
  bind_method(d, "SetLoraAdapters",
              [&](const std::vector<llm::LoraAdapter>& adapters) { return engine.setLoraAdapters(adapters); });
  bind_method(d, "SelectLoraFile", [&] { return app.SelectLoraFile(); });
  bind_method(d, "GetSlots", [&] { return engine.slots(); });
  bind_method(d, "SaveSlot", [&](int64_t slot) { return engine.saveSlot(slot); });
  bind_method(d, "RestoreSlot", [&](int64_t slot) { return engine.restoreSlot(slot); });
}

void registerConfigMethods(bridge::Dispatcher& d, App& app) {
  bind_method(d, "GetConfig", [&] { return config::ToJson(app.GetConfig()); });
  // Takes the raw JSON and decodes it in the body, so that a decoding failure carries the same
  // message prefix as a failed validation. The return type is spelled out because the two returns
  // have different types that both convert to Status, and a deduced lambda return type allows only
  // one.
  bind_method(d, "UpdateConfig", [&](const Json& value) -> Status {
    auto decoded = config::FromJson(value);
    if (!decoded) return wrap(decoded.error(), "配置验证失败");
    return app.UpdateConfig(std::move(*decoded));
  });
  bind_method(d, "GetSearchAPIKeys", [&] { return app.GetSearchAPIKeys(); });
  // Only the two key texts are read from the page's object; the flags that say whether a key is
  // set travel only towards the page.
  bind_method(d, "SetSearchAPIKeys", [&](const SearchAPIKeys& keys) { return app.SetSearchAPIKeys(keys); });
  bind_method(d, "HasServerAPIKey", [&] { return app.HasServerAPIKey(); });
  bind_method(d, "SetServerAPIKey", [&](const std::string& key) { return app.SetServerAPIKey(key); });
  bind_method(d, "SelectImageFile", [&] { return app.SelectImageFile(); });
}

void registerKnowledgeMethods(bridge::Dispatcher& d, App& app) {
  bind_method(d, "ListKnowledgeBases", [&] { return app.ListKnowledgeBases(); });
  bind_method(d, "CreateKnowledgeBase", [&](const std::string& name) { return app.CreateKnowledgeBase(name); });
  bind_method(d, "DeleteKnowledgeBase", [&](const std::string& name) { return app.DeleteKnowledgeBase(name); });
  // The arguments are four strings told apart by position alone, so the compiler will not notice
  // two of them swapped; keep the order equal here, in the call and on the page. The content is
  // base64 text.
  bind_method(d, "UploadDocument", [&](const std::string& collection, const std::string& fileName,
                                       const std::string& content, const std::string& mimeType) {
    return app.UploadDocument(collection, fileName, content, mimeType);
  });
  // Takes the ID of a file that was already streamed in, instead of its content. The same ID names
  // the running task, so the page passes it to CancelKnowledgeTask to stop the work.
  bind_method(d, "IngestUpload", [&](const std::string& collection, const std::string& uploadID,
                                     const std::string& fileName, const std::string& mimeType) {
    return app.IngestUpload(collection, uploadID, fileName, mimeType);
  });
  bind_method(d, "CancelKnowledgeTask", [&](const std::string& taskID) { app.CancelKnowledgeTask(taskID); });
  bind_method(d, "ListDocuments", [&](const std::string& collection) { return app.ListDocuments(collection); });
  bind_method(d, "ReembedDocuments", [&](const std::string& collection) { return app.ReembedDocuments(collection); });
  bind_method(d, "DeleteDocument", [&](const std::string& collection, const std::string& id) {
    return app.DeleteDocument(collection, id);
  });
  bind_method(d, "SetActiveKnowledgeBase", [&](const std::string& name) { return app.SetActiveKnowledgeBase(name); });
  bind_method(d, "GetActiveKnowledgeBase", [&] { return app.GetActiveKnowledgeBase(); });
  // Without a result, a failure to save the switch is not reported to the page; App::SetRAGEnabled
  // writes it to the log.
  bind_method(d, "SetRAGEnabled", [&](bool enabled) { app.SetRAGEnabled(enabled); });
  bind_method(d, "IsRAGEnabled", [&] { return app.IsRAGEnabled(); });
  bind_method(d, "RerankEnabled", [&] { return app.RerankEnabled(); });
}

void registerWindowMethods(bridge::Dispatcher& d, App& app) {
  bind_method(d, "HandleCloseRequest", [&] { return app.HandleCloseRequest(); });
  bind_method(d, "SetCloseAction", [&](const std::string& action) { app.SetCloseAction(action); });
  bind_method(d, "GracefulExit", [&] { app.GracefulExit(); });
  bind_method(d, "PrepareShutdown", [&] { app.PrepareShutdown(); });
  bind_method(d, "ShowWindow", [&] { app.ShowWindow(); });
}

// The frameless window's own controls, drawn by the page in its title bar.
void registerWindowControls(bridge::Dispatcher& d, App& app) {
  // The desktop is looked up on each call, unlike the engine session above, which is bound once.
  bind_method(d, "WindowHide", [&] { app.desktop().HideWindow(); });
  bind_method(d, "WindowMinimise", [&] { app.desktop().MinimiseWindow(); });
  bind_method(d, "WindowToggleMaximise", [&] { app.desktop().ToggleMaximiseWindow(); });
  bind_method(d, "WindowStartDrag", [&] { app.desktop().StartWindowDrag(); });
  // The state is copied once, so the five fields come from one reading. The nested braces become a
  // JSON object because each inner pair starts with a string; an entry without a string key would
  // turn the whole value into an array.
  bind_method(d, "WindowState", [&] {
    auto state = app.desktop().State();
    return nlohmann::ordered_json{{"desktop", state.desktop},
                                  {"visible", state.visible},
                                  {"minimised", state.minimised},
                                  {"maximised", state.maximised},
                                  {"trayAvailable", state.trayAvailable}};
  });
}

}  // namespace

// The helpers share no method name, so their order has no effect. They are local to this source
// file, so a new helper must be called from here or its methods are never bound.
void registerMethods(bridge::Dispatcher& dispatcher, App& app) {
  registerChatMethods(dispatcher, app);
  registerEngineMethods(dispatcher, app);
  registerConfigMethods(dispatcher, app);
  registerKnowledgeMethods(dispatcher, app);
  registerWindowMethods(dispatcher, app);
  registerWindowControls(dispatcher, app);
}

}  // namespace quenlo::app
