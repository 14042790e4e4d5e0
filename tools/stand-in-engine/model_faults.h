// Faults and behaviour switches of one model. They come from "stand-in-…" keys of the preset file
// and from the faults file named by STAND_IN_FAULTS (same keys without the prefix; section "[*]"
// for every model, "[id]" for one), which wins. The faults file is read again at every use, so a
// test can change a model's faults while the engine runs; the supervising program rewrites the
// preset file itself, so the faults file is the way to inject faults under it.
#pragma once

#include "model_catalogue.h"
#include "process_faults.h"

#include <optional>
#include <string>

namespace stand_in {

struct ModelFaults {
  double load_seconds = 0.3;
  bool load_fails = false;
  int load_fails_first = 0;  // the first N loads fail, later ones succeed
  int exit_code = 1;         // reported for a failed or crashed instance
  std::string oom;           // "gpu" or "ram": out-of-memory lines on stderr, then the load fails
  std::optional<double> crash_after_seconds;
  bool crash_vanishes = false;  // crash-mode = vanish: the model leaves the list until a reload
  int stream_stall_after = -1;  // pieces sent before the stream stalls
  double stream_stall_seconds = 3600;
  int stream_cut_after = -1;  // pieces sent before the connection is closed without [DONE]
  int stream_error_after = -1;  // pieces sent before the engine's error event ends the stream
  std::string stream_error_message = "The model produced output that does not match the expected peg-native format";
  bool stream_garbage = false;
  bool stream_huge_line = false;
  long long answer_bytes = 0;  // the answer is padded to at least this many bytes
  std::string answer_file;     // when set, the answer is this file's text (Markdown for page tests)
  int piece_delay_ms = 5;
  std::optional<bool> reasoning;   // overrides what the chat template says
  std::optional<bool> tool_calls;  // overrides what the chat template says
};

ModelFaults read_model_faults(const ModelDefinition& model, const ProcessFaults& process);

}  // namespace stand_in
