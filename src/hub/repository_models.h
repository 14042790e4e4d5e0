// The models among a repository's files: every GGUF file is a model, but the parts of a split
// model ("-00001-of-00003.gguf") are one model of N parts, and vision projectors
// ("mmproj*.gguf") are no model of their own but offered with the models beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_client.h"

namespace quenlo::hub {

struct RepositoryModel {
  std::string name;          // the file name of the model, of its first part when split
  std::string quantization;  // as the name tells it ("Q4_K_M", "IQ4_XS", "BF16"); empty when it does not
  std::vector<HubFile> parts;            // in order; one for a model in one file
  std::optional<HubFile> projector;      // a vision projector of the same folder, when there is one
  int64_t size() const;                  // of the parts
};

// The models of `files`, in the order of their names. A split model whose parts are not all
// listed is left out: it could never be loaded.
std::vector<RepositoryModel> GroupRepositoryModels(const std::vector<HubFile>& files);

// The quantisation a GGUF file name tells, upper-case; empty when it tells none.
std::string QuantizationOf(std::string_view fileName);

// The model whose quantisation is `quantization` (any case); the smallest when several are.
std::optional<RepositoryModel> ModelWithQuantization(const std::vector<RepositoryModel>& models,
                                                     std::string_view quantization);

}  // namespace quenlo::hub
