// The chat and conversation methods: guards in front of the chat service, the two chat
// workers that run a send or a regeneration in the background, and export to a file.
#include "app/app.h"
#include "app/uploaded_attachments.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/log.h"
#include "store/store.h"

namespace quenlo::app {
namespace {

// The proposed name and the filter are chosen together so that the file's extension matches the
// exported format.
struct ExportDialog {
  std::string defaultName;
  FileFilter filter;
};

// Chosen from the format name exactly as passed: "CSV" proposes Markdown, as "csv" does not.
ExportDialog exportDialogFor(const std::string& format) {
  if (format == "csv") return {"对话导出.csv", {"CSV 文件 (*.csv)", "*.csv"}};
  if (format == "json") return {"对话导出.json", {"JSON 文件 (*.json)", "*.json"}};
  if (format == "txt" || format == "plain" || format == "plaintext") return {"对话导出.txt", {"纯文本文件 (*.txt)", "*.txt"}};
  // Also the answer for an empty or unknown format, so the dialog always has a name and a filter;
  // whether the format is acceptable is left to the export itself, which runs first.
  return {"对话导出.md", {"Markdown 文件 (*.md)", "*.md"}};
}

}  // namespace

// Launches `work` as a chat task and returns without waiting. The page's call has succeeded by
// then, so a failed status or an exception from `work` is logged and sent as an "error" stream
// event instead. The task uses `this`, so it must end before the App is destroyed.
void App::runChatWorker(std::string name, std::string fallbackConversation, std::function<Status()> work) {
  chatTasks_.launch(name, [this, name, fallbackConversation, work = std::move(work)] {
    auto report = [&](const std::string& text) {
      // Asked at the time of the failure, because the service may by then be working in a
      // conversation the caller did not name. The fallback counts only when the service has none;
      // a regeneration passes "", so its event can carry an empty ID.
      auto conversationID = service_->CurrentConvID();
      if (conversationID.empty()) conversationID = fallbackConversation;
      emit(chat::kStreamEventName, nlohmann::ordered_json(chat::StreamEvent{"error", text, conversationID}));
    };
    try {
      if (auto done = work(); !done) {
        log::error(name + " error", {log::err(done.error())});
        report(done.error().message());
      }
    } catch (const std::exception& fault) {
      log::error(name + " panic", {{"panic", fault.what()}});
      report(fmt::format("内部错误: {}", fault.what()));
    } catch (...) {
      log::error(name + " panic", {{"panic", "unknown exception"}});
      report("内部错误: unknown exception");
    }
  });
}

// Checks and reads the attachments while the page waits, then leaves the answer to a worker. An
// empty success means the worker was launched, not that an answer was produced.
Status App::SendMessage(chat::SendMessageParams params) {
  Status admitted = requireReady(kNotReadyForSend);
  if (admitted) admitted = requireModel();
  if (!admitted) {
    discardUploadedAttachments(uploads_, params.Attachments);  // a refused send leaves no file behind
    return admitted;
  }
  // Read the streamed files before the call returns, so a missing one fails the send itself.
  if (auto taken = takeUploadedAttachments(uploads_, params.Attachments); !taken) return taken;
  // Images given by the caller win; only an empty list is filled from the attachments. This must
  // come before `params` is moved into the worker.
  if (params.Images.empty()) params.Images = imagesOf(params.Attachments);
  // Copied beforehand because the call below moves `params` into the lambda, and the order in
  // which arguments are evaluated is not fixed: reading the ID there could find it already moved
  // away.
  auto fallback = params.ConversationID;
  runChatWorker("SendMessage", fallback, [this, params = std::move(params)] {
    return service_->SendMessage(appCtx_, params);
  });
  return {};
}

Status App::RegenerateMessage(const std::string& messageID, const std::string& searchMode) {
  if (auto ready = requireReady(); !ready) return ready;
  if (auto model = requireModel(); !model) return model;
  // The ID and the mode are captured by value, since the worker runs on after the caller's strings
  // are gone.
  runChatWorker("RegenerateMessage", "", [this, messageID, searchMode] {
    return service_->RegenerateMessage(appCtx_, messageID, searchMode);
  });
  return {};
}

void App::StopGeneration() {
  // Before the service exists there is nothing to stop, and the call does nothing.
  if (auto* chatService = service()) chatService->StopGeneration();
}

Result<chat::Json> App::GetConversations() {
  if (auto ready = requireReady(); !ready) return fail(ready.error());
  auto text = service_->ConversationListText();
  if (!text) return fail(text.error());
  // The first dereference opens the Result, the second reaches the text it holds; the list arrives
  // from the service as JSON text rather than as objects.
  return json_text::prewritten(**text);
}

Result<std::vector<chat::Message>> App::GetMessages(const std::string& conversationID) {
  if (auto ready = requireReady(); !ready) return fail(ready.error());
  return service_->GetMessages(conversationID);
}

Result<chat::Conversation> App::CreateConversation() {
  if (auto ready = requireReady(); !ready) return fail(ready.error());
  return service_->CreateConversation();
}

Status App::RenameConversation(const std::string& id, const std::string& title) {
  if (auto ready = requireReady(); !ready) return ready;
  return service_->RenameConversation(id, title);
}

Status App::DeleteConversation(const std::string& id) {
  if (auto ready = requireReady(); !ready) return ready;
  // Goes straight to the store, while renaming and deleting a message go through the chat service.
  // The readiness check above has to stay in front of the dereference of `db_`.
  return store::DeleteConversation(*db_, id);
}

Status App::DeleteMessage(const std::string& messageID) {
  if (auto ready = requireReady(); !ready) return ready;
  return service_->DeleteMessage(messageID);
}

Result<std::vector<chat::Message>> App::SearchMessages(const std::string& query) {
  if (auto ready = requireReady(); !ready) return fail(ready.error());
  return service_->SearchMessages(query);
}

Result<std::string> App::ExportConversation(const std::string& id, const std::string& format) {
  if (auto ready = requireReady(); !ready) return fail(ready.error());
  return service_->ExportConversation(id, format);
}

// Has three outcomes: true when the file was written, false when the dialog gave back no path, and
// an error when the export, the dialog or the write failed. The text is produced before the dialog
// opens, so a failing export never asks for a file name.
Result<bool> App::ExportConversationWithDialog(const std::string& id, const std::string& format) {
  if (auto ready = requireReady(); !ready) return fail(ready.error());
  auto text = service_->ExportConversation(id, format);
  if (!text) return fail(text.error());
  auto dialog = exportDialogFor(format);
  auto path = options_.desktop->SaveFile("导出对话", dialog.defaultName, {dialog.filter});
  if (!path) return fail(path.error());
  if (path->empty()) return false;
  if (auto written = replaceFile(*path, *text, 0644); !written) return wrap(written.error(), "写入文件失败");
  return true;
}

std::vector<chat::AbnormalConversation> App::GetCleanupResult() {
  std::lock_guard lock(cleanupResultMu_);
  // Moves the list out and leaves an empty one in a single step under the lock, so two callers
  // cannot both receive the same entries.
  return std::exchange(cleanupResult_, {});
}

}  // namespace quenlo::app
