// The knowledge-base reference text put in front of the user's question: numbered hits with
// their source, fenced so the model treats them as material rather than instructions.
#pragma once

#include <string>
#include <vector>

#include "chat/knowledge_sources.h"
#include "llm/wire_types.h"

namespace quenlo::chat {

// Reference [n] is sources[n - 1]. Empty for no sources.
std::string buildRAGContext(const std::vector<KnowledgeSource>& sources);

// Whether a system message of `messages` is a reference block: a trim before a retry may have
// dropped it, and then the answer had no references to cite.
bool carriesReferences(const std::vector<llm::ChatMessage>& messages);

}  // namespace quenlo::chat
