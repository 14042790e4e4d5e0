// Writes one streamed chat completion as server-sent events, paced like a model generating, with
// the stream faults of the model applied (a stall, a cut connection, garbage lines, a line over
// 10 MiB) and, in the multi-byte scenario, characters split across network writes.
#pragma once

#include "completion.h"
#include "model_faults.h"
#include "model_router.h"

#include <httplib.h>

#include <memory>

namespace stand_in {

struct StreamJob {
  CompletionIdentity identity;
  std::unique_ptr<ModelLease> lease;
  std::unique_ptr<CompletionRun> run;
  std::shared_ptr<CompletionControl> control;
  CompletionRegistry* registry = nullptr;
  ModelFaults faults;
  long long prompt_tokens = 0;
  bool include_usage = false;
  bool split_multibyte_writes = false;
  int slot = -1;
};

// Returns false when the connection is to be dropped without finishing the response.
bool write_completion_stream(StreamJob& job, httplib::DataSink& sink);

}  // namespace stand_in
