/*
 * Connects the page's chat calls to the chat service. Sending and regenerating are checked on the
 * calling thread and then handed to a worker, so a refusal is the call's own result, while a later
 * failure can reach the page only as an "error" event. The other calls are answered directly. The
 * start-up cleanup report takes a separate path: it is stored here under a mutex until a page call
 * takes it away.
 */
#include "app/chat_methods.h"

#include "app/running_binding.h"
#include "app/uploaded_attachments.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/log.h"
#include "store/store.h"

namespace quenlo::app {
namespace {

struct ExportDialog {
  std::string defaultName;
  FileFilter filter;
};

// Chosen from the format name exactly as passed: "CSV" proposes Markdown, as "csv" does not.
ExportDialog exportDialogFor(const std::string& format) {
  if (format == "csv") return {"对话导出.csv", {"CSV 文件 (*.csv)", "*.csv"}};
  if (format == "json") return {"对话导出.json", {"JSON 文件 (*.json)", "*.json"}};
  if (format == "txt" || format == "plain" || format == "plaintext") return {"对话导出.txt", {"纯文本文件 (*.txt)", "*.txt"}};
  return {"对话导出.md", {"Markdown 文件 (*.md)", "*.md"}};
}

}  // namespace

void ChatMethods::registerMethods(bridge::Dispatcher& d) {
  const RunningRecord& running = deps_.running;
  // Sending passes its own not-ready text; the other bindings in this function leave that argument
  // out.
  bindRunning(
      d, running, "SendMessage",
      [this](const Running& r, const chat::SendMessageParams& params) { return SendMessage(r, params); },
      kNotReadyForSend);
  bindRunning(d, running, "RegenerateMessage", [this](const Running& r, const std::string& id, const std::string& mode) {
    return RegenerateMessage(r, id, mode);
  });
  bindRunning(d, running, "StopGeneration", [this](const Running& r) { StopGeneration(r); });
  bindRunning(d, running, "GetConversations", [this](const Running& r) { return GetConversations(r); });
  bindRunning(d, running, "GetMessages",
              [](const Running& r, const std::string& id) { return r.service.GetMessages(id); });
  bindRunning(d, running, "CreateConversation", [](const Running& r) { return r.service.CreateConversation(); });
  bindRunning(d, running, "RenameConversation", [](const Running& r, const std::string& id, const std::string& title) {
    return r.service.RenameConversation(id, title);
  });
  bindRunning(d, running, "DeleteConversation",
              [](const Running& r, const std::string& id) { return store::DeleteConversation(r.db, id); });
  bindRunning(d, running, "DeleteMessage",
              [](const Running& r, const std::string& id) { return r.service.DeleteMessage(id); });
  bindRunning(d, running, "SearchMessages",
              [](const Running& r, const std::string& query) { return r.service.SearchMessages(query); });
  bindRunning(d, running, "ExportConversation", [](const Running& r, const std::string& id, const std::string& format) {
    return r.service.ExportConversation(id, format);
  });
  bindRunning(d, running, "ExportConversationWithDialog",
              [this](const Running& r, const std::string& id, const std::string& format) {
                return ExportConversationWithDialog(r, id, format);
              });
  // Bound without the running record, because the report lives in this object. A call before
  // start-up has stored one gets an empty list instead of a refusal.
  bridge::bind_method(d, "GetCleanupResult", [this] { return GetCleanupResult(); });
}

// The strings and the work are captured by value because the page's call returns while the worker
// still runs. The service is captured by reference, so it must outlive workers_; App ensures this
// by declaring chat_ after service_.
void ChatMethods::runChatWorker(chat::Service& service, std::string name, std::string fallbackConversation,
                                std::function<Status()> work) {
  workers_.launch(name, [this, &service, name, fallbackConversation, work = std::move(work)] {
    auto report = [&](const std::string& text) {
      // Read when the error occurs rather than at launch, so the service's current conversation
      // takes precedence over the one the call named. If both are empty, the event carries an
      // empty id.
      auto conversationID = service.CurrentConvID();
      if (conversationID.empty()) conversationID = fallbackConversation;
      // Without an event sink the failure is only logged.
      if (deps_.events) {
        deps_.events->emit(chat::kStreamEventName, nlohmann::ordered_json(chat::StreamEvent{"error", text, conversationID}));
      }
    };
    try {
      // A returned error and a thrown exception both end as a log entry and one event. Only
      // exceptions get the internal-error prefix, which tells a fault in the program from an
      // ordinary refusal.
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

// Success means that the turn was started, not that it was answered. The model check comes first,
// so a refused send discards its uploads instead of reading them.
Status ChatMethods::SendMessage(const Running& running, chat::SendMessageParams params) {
  if (!deps_.engine.modelReady()) {
    discardUploadedAttachments(deps_.uploads, params.Attachments);  // a refused send leaves no file behind
    return fail(std::string(kNoModel));
  }
  // Read the streamed files before the call returns, so a missing one fails the send itself.
  if (auto taken = takeUploadedAttachments(deps_.uploads, params.Attachments); !taken) return taken;
  // Images the page passed explicitly win; the attachments supply them only when that list is
  // empty.
  if (params.Images.empty()) params.Images = imagesOf(params.Attachments);
  // Copied before the launch because the closure moves params. Function arguments have no fixed
  // evaluation order, so reading the id within that call could find an already emptied string.
  auto fallback = params.ConversationID;
  chat::Service& service = running.service;
  runChatWorker(service, "SendMessage", fallback, [this, &service, params = std::move(params)] {
    return service.SendMessage(deps_.ctx, params);
  });
  return {};
}

// Only a message id is known here, so the worker gets an empty fallback conversation and its error
// events rely on the service's current one.
Status ChatMethods::RegenerateMessage(const Running& running, const std::string& messageID,
                                      const std::string& searchMode) {
  if (!deps_.engine.modelReady()) return fail(std::string(kNoModel));
  chat::Service& service = running.service;
  runChatWorker(service, "RegenerateMessage", "", [this, &service, messageID, searchMode] {
    return service.RegenerateMessage(deps_.ctx, messageID, searchMode);
  });
  return {};
}

void ChatMethods::StopGeneration(const Running& running) { running.service.StopGeneration(); }

Result<chat::Json> ChatMethods::GetConversations(const Running& running) {
  auto text = running.service.ConversationListText();
  if (!text) return fail(text.error());
  return json_text::prewritten(**text);
}

// The text is produced before the dialog opens, so an export that fails never asks the user for a
// path. True means the file was written, and false means the user cancelled, which is not an
// error.
Result<bool> ChatMethods::ExportConversationWithDialog(const Running& running, const std::string& id,
                                                       const std::string& format) {
  auto text = running.service.ExportConversation(id, format);
  if (!text) return fail(text.error());
  auto dialog = exportDialogFor(format);
  auto path = deps_.desktop.SaveFile("导出对话", dialog.defaultName, {dialog.filter});
  if (!path) return fail(path.error());
  if (path->empty()) return false;
  // The mode is octal: the owner may read and write, others may only read.
  if (auto written = replaceFile(*path, *text, 0644); !written) return wrap(written.error(), "写入文件失败");
  return true;
}

// Taking and emptying happen under one lock, so two concurrent calls cannot both receive the
// report.
std::vector<chat::AbnormalConversation> ChatMethods::GetCleanupResult() {
  MutexLock lock(cleanupResultMu_);
  return std::exchange(cleanupResult_, {});
}

// Replaces a report not yet fetched; it does not append to it.
void ChatMethods::keepCleanupResult(std::vector<chat::AbnormalConversation> removed) {
  MutexLock lock(cleanupResultMu_);
  cleanupResult_ = std::move(removed);
}

}  // namespace quenlo::app
