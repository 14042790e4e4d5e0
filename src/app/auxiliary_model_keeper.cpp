/*
 * Compares the wanted models with a single engine listing per check and requests a load for those
 * listed as unloaded. Requesting is all it does: whether a load worked shows only in the listing
 * of a later check, so retries and failure reports depend on check() being called again.
 */
#include "app/auxiliary_model_keeper.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/scope_exit.h"

namespace quenlo::app {

void AuxiliaryModelKeeper::check(const Context& ctx, const llm::Client& engine,
                                 const std::vector<models::AuxiliaryModel>& wanted, const std::string& chatModel) {
  if (wanted.empty()) return;
  // A true result means another check holds the flag. Acquire here pairs with the release in the
  // scope exit, so each check sees the tracking_ entries the last one wrote.
  if (checking_.test_and_set(std::memory_order_acquire)) return;
  const ScopeExit done([this] { checking_.clear(std::memory_order_release); });
  // Runs only once the flag is held, as tracking_ has no lock. A forget() arriving after this line
  // stays set for the next check.
  if (forgetRequested_.exchange(false, std::memory_order_acq_rel)) tracking_.clear();
  auto listed = engine.GetModelsList(ctx);
  if (!listed) {
    log::warn("[server] auxiliary models: model list request failed", {log::err(listed.error())});
    return;
  }
  for (const auto& model : wanted) {
    if (model.id != chatModel) keep(ctx, engine, model, *listed);
  }
}

void AuxiliaryModelKeeper::keep(const Context& ctx, const llm::Client& engine, const models::AuxiliaryModel& model,
                                const std::vector<llm::ListedModel>& listed) {
  auto entry = std::ranges::find(listed, model.id, &llm::ListedModel::id);
  if (entry == listed.end()) return reportOnce(model, "the engine has no model of this name");
  Tracking& tracking = tracking_[model.id];
  if (entry->status != "unloaded") {
    // Other states, such as a load in progress, keep their counts and get no second request.
    if (entry->status == "loaded" || entry->status == "sleeping") tracking = {};
    return;
  }
  // With no attempts yet, the failure predates this record and is not reported.
  if (entry->failed && tracking.attempts > 0) {
    reportOnce(model, fmt::format("loading failed (exit code {})", entry->exit_code));
  }
  // For a model that fails every time, checks one to three request loads, check two reports the
  // failure, and check four stops here.
  if (tracking.attempts >= kMaxLoadAttempts) return;
  ++tracking.attempts;
  log::info("[server] loading auxiliary model",
            {{"model", model.id}, {"role", models::RoleName(model.role)}, {"attempt", tracking.attempts}});
  if (auto requested = engine.LoadModel(ctx, model.id); !requested) reportOnce(model, requested.error().message());
}

void AuxiliaryModelKeeper::reportOnce(const models::AuxiliaryModel& model, const std::string& error) {
  Tracking& tracking = tracking_[model.id];
  if (tracking.reported) return;
  tracking.reported = true;
  log::error("[server] auxiliary model unavailable",
             {{"model", model.id}, {"role", models::RoleName(model.role)}, {"error", error}});
  report_(model, error);
}

}  // namespace quenlo::app
