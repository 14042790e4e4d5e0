/*
 * Plans a load before it happens by reading the real file headers and then applying the injected
 * faults. The checks run in order: model path, model header, projector header, out of memory,
 * injected failure. The first one that fails decides the printed lines and leaves the plan's model
 * null. When all pass, the plan carries a RunningModel and no lines.
 */
#include "model_failures.h"

#include <fmt/core.h>

namespace stand_in {
namespace {

// Only "ram" selects the host memory lines; any other kind gets the GPU lines.
std::vector<std::string> out_of_memory_lines(const std::string& kind, const std::string& path) {
  if (kind == "ram") {
    return {"llama_model_load: error loading model: std::bad_alloc",
            "ggml_aligned_malloc: insufficient memory (attempted to allocate 4096.00 MB)",
            "llama_model_load_from_file_impl: failed to load model: cannot allocate memory",
            fmt::format("srv    load_model: failed to load model, '{}'", path)};
  }
  // The two sizes agree: 6144 MiB times 1048576 is 6442450944 bytes. Keep them in step when
  // changing either.
  return {"ggml_backend_cuda_buffer_type_alloc_buffer: allocating 6144.00 MiB on device 0: "
          "cudaMalloc failed: out of memory",
          "alloc_tensor_range: failed to allocate CUDA0 buffer of size 6442450944",
          "llama_model_load: error loading model: unable to allocate CUDA0 buffer",
          "llama_model_load_from_file_impl: failed to load model",
          fmt::format("srv    load_model: failed to load model, '{}'", path)};
}

std::vector<std::string> model_file_lines(const std::string& error, const std::string& path) {
  const std::string failed = fmt::format("srv    load_model: failed to load model, '{}'", path);
  // An error that already carries the load prefix stands alone; otherwise a prefixed line naming
  // the file is added after it.
  if (error.starts_with(kModelLoadError)) return {error, "llama_model_load_from_file_impl: failed to load model", failed};
  return {error, fmt::format("{}llama_model_loader: failed to load model from {}", kModelLoadError, path),
          "llama_model_load_from_file_impl: failed to load model", failed};
}

std::vector<std::string> projector_lines(const std::string& error, const std::string& path) {
  return {error, fmt::format("mtmd_init_from_file: error: Failed to load CLIP model from {}", path),
          fmt::format("srv    load_model: failed to load multimodal model, '{}'", path)};
}

}  // namespace

LoadPlan plan_load(const ModelDefinition& definition, const ModelFaults& faults, int load_count,
                   const std::vector<std::string>& loras) {
  const std::string& path = definition.model_path;
  if (path.empty()) return {nullptr, {"error: no model file given (key 'model' is missing)"}};
  auto header = read_gguf_header(path);
  if (!header) return {nullptr, model_file_lines(header.error(), path)};

  std::optional<GgufInfo> projector;
  if (!definition.mmproj_path.empty()) {
    auto read = read_gguf_header(definition.mmproj_path);
    if (!read) return {nullptr, projector_lines(read.error(), definition.mmproj_path)};
    projector = *read;
  }
  if (!faults.oom.empty()) return {nullptr, out_of_memory_lines(faults.oom, path)};
  // With load_fails_first at 2, load counts 1 and 2 fail and 3 goes through.
  if (faults.load_fails || load_count <= faults.load_fails_first) {
    return {nullptr, {"llama_model_load: error loading model: injected load failure (stand-in faults)",
                      fmt::format("srv    load_model: failed to load model, '{}'", path)}};
  }
  auto model = std::make_shared<RunningModel>(RunningModel{
      definition, make_profile(definition, *header, projector ? &*projector : nullptr, faults), loras});
  return {std::move(model), {}};
}

// Read errors are swallowed, so a listing can call this on a broken projector; plan_load is where
// such a file is reported.
GgufInfo projector_media(const std::string& path) {
  if (path.empty()) return {};
  return read_gguf_header(path).value_or(GgufInfo{});
}

}  // namespace stand_in
