// The registration of the running chat turn, and stopping it.
#include "chat/service.h"

namespace quenlo::chat {

// Registers the new turn and takes the snapshot in one withState step, so both belong to the same
// state. The replaced turn's cancel function and conversation are carried out of it before they
// are overwritten.
Service::Turn Service::beginTurn(const Context& parent, std::optional<std::string> conversationID) {
  struct Replaced {
    std::function<void()> cancel;
    std::string conversationID;
  };
  Turn turn{.id = 0, .ctx = parent.with_cancel(), .snapshot = {}};
  auto replaced = withState([&](State& state) {
    Replaced previous{std::exchange(state.currentCancel, [ctx = turn.ctx] { ctx.cancel(); }), state.currentConvID};
    if (conversationID) state.currentConvID = *conversationID;
    turn.id = state.currentTurn = ++state.lastTurn;
    turn.snapshot = snapshotOf(state);
    return previous;
  });
  // The old turn is cancelled and reported after withState has returned, so neither call runs
  // inside the state access.
  if (replaced.cancel) {
    replaced.cancel();
    if (!replaced.conversationID.empty()) emitForConv(replaced.conversationID, "stopped", nullptr);
  }
  // Uses the same key as warmSystemPrompt, so a warm-up for this very prompt can be recognised.
  warmup_.yield(warmupKey(turn.snapshot));
  return turn;
}

void Service::setTurnConversation(uint64_t turnID, const std::string& conversationID) {
  withState([&](State& state) {
    if (state.currentTurn == turnID) state.currentConvID = conversationID;
  });
}

void Service::endTurn(uint64_t turnID) {
  withState([&](State& state) {
    // A newer turn may have replaced this one: its registration stays.
    if (state.currentTurn != turnID) return;
    state.currentTurn = 0;
    state.currentCancel = nullptr;
    state.currentConvID.clear();
  });
}

// Taking the function out makes a second stop do nothing, and beginTurn then sends no "stopped"
// for this turn. The rest of the registration stays for endTurn.
void Service::StopGeneration() {
  auto cancel = withState([](State& state) { return std::exchange(state.currentCancel, nullptr); });
  if (cancel) cancel();
}

}  // namespace quenlo::chat
