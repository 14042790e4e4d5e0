// The registration of the running chat turn, and stopping it.
#include "chat/service.h"

namespace quenlo::chat {

Service::Turn Service::beginTurn(const Context& parent, std::optional<std::string> conversationID) {
  Turn turn{.id = 0, .ctx = parent.with_cancel()};
  std::function<void()> previousCancel;
  std::string previousConversation;
  {
    std::lock_guard lock(mutex_);
    previousCancel = std::exchange(currentCancel_, [ctx = turn.ctx] { ctx.cancel(); });
    previousConversation = currentConvID_;
    if (conversationID) currentConvID_ = *conversationID;
    turn.id = currentTurn_ = ++lastTurn_;
  }
  if (previousCancel) {
    previousCancel();
    if (!previousConversation.empty()) emitForConv(previousConversation, "stopped", nullptr);
  }
  return turn;
}

void Service::setTurnConversation(uint64_t turnID, const std::string& conversationID) {
  std::lock_guard lock(mutex_);
  if (currentTurn_ == turnID) currentConvID_ = conversationID;
}

void Service::endTurn(uint64_t turnID) {
  std::lock_guard lock(mutex_);
  // A newer turn may have replaced this one: its registration stays.
  if (currentTurn_ != turnID) return;
  currentTurn_ = 0;
  currentCancel_ = nullptr;
  currentConvID_.clear();
}

void Service::StopGeneration() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = std::exchange(currentCancel_, nullptr);
  }
  if (cancel) cancel();
}

}  // namespace quenlo::chat
