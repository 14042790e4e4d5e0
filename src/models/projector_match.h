// Which multimodal projector of a folder belongs to a model, by file name. Shared by the scan of
// the models folder and the scan of folders the user already keeps models in, so both pair a
// model with the same projector.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::models {

std::string ascii_lower(std::string_view text);

// The projector for the model `stem` among the projector file names `candidates` of its folder,
// in folder order: the only one, or the one whose name shares the most words with the stem (the
// earlier one on a tie, none when none shares any).
std::optional<std::string> pick_projector(const std::vector<std::string>& candidates, const std::string& stem);

}  // namespace quenlo::models
