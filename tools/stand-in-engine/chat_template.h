// Turns a chat request into the prompt text the model would see. Every model is rendered as
// ChatML (the stand-in runs no Jinja): a tools block when tools are offered, media markers for
// images and audio, and "<think>" opened after the assistant tag when the model thinks.
#pragma once

#include "chat_request.h"
#include "model_profile.h"

#include <string>

namespace stand_in {

// Whether this request gets a thinking phase: a thinking model, not switched off by --reasoning,
// the request's "reasoning", chat_template_kwargs.enable_thinking, or a zero thinking budget.
bool thinking_enabled(const ChatRequest& request, const ModelProfile& profile);

std::string render_prompt(const ChatRequest& request, const ModelProfile& profile);

}  // namespace stand_in
