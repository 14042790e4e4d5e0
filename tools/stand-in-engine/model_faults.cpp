/*
 * Works out one model's faults by layering sources: the model's own preset fault keys, then the
 * faults file's global section, then its section for that model id. Later layers replace earlier
 * ones key by key, and the merged settings are then turned into typed fields. Keys found nowhere
 * fall back to process-wide values or fixed defaults.
 */
#include "model_faults.h"

#include "preset_file.h"

namespace stand_in {
namespace {

// The faults file's sections for this model, "[*]" first so the model's own section wins.
Settings faults_file_settings(const std::string& path, const std::string& model_id) {
  Settings settings;
  if (path.empty()) return settings;
  auto file = read_preset_file(path, KeyMode::raw);
  // A file that cannot be read counts as no faults; the error is dropped.
  if (!file) return settings;
  auto unprefixed = [&](const Settings& raw) {
    for (const auto& [key, value] : raw.entries()) {
      settings.set(key.starts_with(kFaultKeyPrefix) ? key.substr(kFaultKeyPrefix.size()) : key, value);
    }
  };
  unprefixed(file->global);
  for (const auto& section : file->sections) {
    if (section.name == model_id) unprefixed(section.settings);
  }
  return settings;
}

// Keeps "not set" apart from "false", so an absent key overrides nothing; a present value other
// than 1, true, on or yes gives false.
std::optional<bool> optional_bool(const Settings& settings, std::string_view key) {
  if (!settings.get(key)) return std::nullopt;
  return settings.get_bool(key, false);
}

}  // namespace

ModelFaults read_model_faults(const ModelDefinition& model, const ProcessFaults& process) {
  Settings settings = model.fault_settings;
  settings.merge(faults_file_settings(process.faults_file, model.id));

  ModelFaults faults;
  faults.load_seconds = settings.get_number("load-seconds", process.load_seconds);
  faults.load_fails = settings.get_bool("load-fails", false);
  faults.load_fails_first = static_cast<int>(settings.get_int("load-fails-first", 0));
  faults.exit_code = static_cast<int>(settings.get_int("exit-code", 1));
  faults.oom = settings.get("oom").value_or("");
  // Without the key the optional stays empty, which differs from 0; text that is not a number
  // becomes 0 seconds.
  if (settings.get("crash-after-seconds")) {
    faults.crash_after_seconds = settings.get_number("crash-after-seconds", 0);
  }
  faults.crash_vanishes = settings.get("crash-mode").value_or("") == "vanish";
  // -1 stands for not set, because 0 is a valid count of pieces.
  faults.stream_stall_after = static_cast<int>(settings.get_int("stream-stall-after", -1));
  faults.stream_stall_seconds = settings.get_number("stream-stall-seconds", 3600);
  faults.stream_cut_after = static_cast<int>(settings.get_int("stream-cut-after", -1));
  faults.stream_error_after = static_cast<int>(settings.get_int("stream-error-after", -1));
  faults.stream_error_message = settings.get("stream-error-message").value_or(faults.stream_error_message);
  faults.stream_garbage = settings.get_bool("stream-garbage", false);
  faults.stream_huge_line = settings.get_bool("stream-huge-line", false);
  faults.answer_bytes = settings.get_int("answer-bytes", 0);
  faults.answer_file = settings.get("answer-file").value_or("");
  faults.piece_delay_ms = static_cast<int>(settings.get_int("piece-ms", process.piece_delay_ms));
  faults.reasoning = optional_bool(settings, "reasoning");
  faults.tool_calls = optional_bool(settings, "tool-calls");
  return faults;
}

}  // namespace stand_in
