#include "chat_stream.h"

#include "engine_log.h"
#include "http_support.h"

#include <chrono>
#include <string>
#include <thread>

namespace stand_in {
namespace {

constexpr size_t kHugeLineBytes = 10 * 1024 * 1024 + 4096;

// The stream faults' garbage: lines a client must skip (comments, other event fields, "data:"
// without its blank, broken JSON, an empty payload) between the real chunks.
constexpr std::string_view kGarbageLines =
    ": stand-in comment line\n\n"
    "event: message\n"
    "data:{\"choices\":[]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"broken\n\n"
    "data: \n\n";

bool write_raw(httplib::DataSink& sink, std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); }

// Splits the write inside the first multi-byte character, so that a reader has to join network
// reads before it decodes text.
bool write_split(httplib::DataSink& sink, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0xC0) {
      if (!write_raw(sink, bytes.substr(0, i + 1))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return write_raw(sink, bytes.substr(i + 1));
    }
  }
  return write_raw(sink, bytes);
}

bool write_event(StreamJob& job, httplib::DataSink& sink, const Json& chunk) {
  const std::string line = "data: " + chunk.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
  return job.split_multibyte_writes ? write_split(sink, line) : write_raw(sink, line);
}

void pause_between_pieces(const StreamJob& job) {
  if (job.faults.piece_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(job.faults.piece_delay_ms));
}

// A stalled stream sends nothing more until the stall ends or the engine stops. (A client that
// hangs up is noticed only where the socket reports it; a closed peer often still looks writable.)
void stall(const StreamJob& job, httplib::DataSink& sink) {
  log_line("srv  stream: stalling completion {} (stand-in faults)", job.identity.id);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(job.faults.stream_stall_seconds);
  while (std::chrono::steady_clock::now() < until && !engine_stopping() && sink.is_writable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool write_huge_line(StreamJob& job, httplib::DataSink& sink) {
  CompletionEvent event{CompletionEvent::Kind::content, std::string(kHugeLineBytes, 'x')};
  return write_event(job, sink, chunk_json(job.identity, event, nullptr));
}

enum class PiecesEnd { all, dropped, engineError };

// The engine's own error event, as a real engine ends a stream it cannot go on with.
bool write_engine_error(StreamJob& job, httplib::DataSink& sink) {
  log_line("srv  stream: completion {} ends with an error event (stand-in faults)", job.identity.id);
  const Json error = {{"error", {{"code", 500}, {"message", job.faults.stream_error_message}, {"type", "server_error"}}}};
  return write_event(job, sink, error);
}

PiecesEnd write_pieces(StreamJob& job, httplib::DataSink& sink) {
  int sent = 0;
  while (auto event = job.run->next()) {
    if (!job.lease->instance_alive() || sent == job.faults.stream_cut_after) {
      log_line("srv  stream: connection of completion {} dropped", job.identity.id);
      return PiecesEnd::dropped;
    }
    if (sent == job.faults.stream_error_after) {
      return write_engine_error(job, sink) ? PiecesEnd::engineError : PiecesEnd::dropped;
    }
    if (sent == job.faults.stream_stall_after) stall(job, sink);
    const ToolCallPlan* call = job.run->tool_call() ? &*job.run->tool_call() : nullptr;
    if (!write_event(job, sink, chunk_json(job.identity, *event, call))) return PiecesEnd::dropped;
    job.lease->record_progress(job.slot, job.run->completion_tokens());
    ++sent;
    pause_between_pieces(job);
  }
  return PiecesEnd::all;
}

}  // namespace

bool write_completion_stream(StreamJob& job, httplib::DataSink& sink) {
  if (!write_event(job, sink, role_chunk_json(job.identity))) return false;
  if (job.faults.stream_garbage && !write_raw(sink, kGarbageLines)) return false;
  if (job.faults.stream_huge_line && !write_huge_line(job, sink)) return false;
  switch (write_pieces(job, sink)) {
    case PiecesEnd::all: break;
    case PiecesEnd::dropped: return false;
    case PiecesEnd::engineError: return true;  // the response ends after the error event
  }
  if (job.faults.stream_garbage && !write_raw(sink, kGarbageLines)) return false;

  Json finish = finish_chunk_json(job.identity, job.run->finish_reason());
  if (!job.include_usage) finish["timings"] = timings_json(job.prompt_tokens, job.run->completion_tokens());
  if (!write_event(job, sink, finish)) return false;
  if (job.include_usage &&
      !write_event(job, sink, usage_chunk_json(job.identity, job.prompt_tokens, job.run->completion_tokens()))) {
    return false;
  }
  return write_raw(sink, "data: [DONE]\n\n");
}

}  // namespace stand_in
