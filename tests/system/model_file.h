// Model files for the smart-parameter tests: a header with the given shape, extended with a
// hole to the wanted file size so memory ratios come out exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/gguf_writer.h"

namespace quenlo::system {

struct ModelShape {
  std::string architecture = "llama";
  std::uint32_t blocks = 0;
  std::uint32_t embedding = 0;
  std::uint32_t context = 0;
  std::uint32_t kvHeads = 0;
  std::uint32_t keyLength = 0;
  std::uint32_t experts = 0;
  std::uint32_t expertsUsed = 0;
  std::optional<std::uint64_t> parameterCount;
  bool predictionHead = false;
};

inline std::filesystem::path writeModel(const std::filesystem::path& path, const ModelShape& shape,
                                        std::uint64_t fileSize = 0) {
  testing::GGUFWriter writer;
  const std::string& arch = shape.architecture;
  writer.kv("general.architecture", arch);
  auto number = [&](const std::string& key, std::uint32_t value) {
    if (value > 0) writer.kv(arch + "." + key, value);
  };
  number("block_count", shape.blocks);
  number("embedding_length", shape.embedding);
  number("context_length", shape.context);
  number("attention.head_count_kv", shape.kvHeads);
  number("attention.key_length", shape.keyLength);
  number("expert_count", shape.experts);
  number("expert_used_count", shape.expertsUsed);
  if (shape.predictionHead) number("nextn_predict_layers", 1);
  if (shape.parameterCount) writer.kv("general.parameter_count", *shape.parameterCount);
  writer.write(path, fileSize);
  return path;
}

}  // namespace quenlo::system
