// The concept lexicon of the local embedder: 20 legal concepts, each with
// the keywords that reveal it in lower-cased text (Chinese, Japanese and
// English). Shared word for word with the engine's core/retrieval/semantic.py.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace semantic {

struct Concept {
  std::string_view name;
  // Used exactly as listed: a keyword listed twice counts twice.
  std::vector<std::string_view> keywords;
};

// The 20 concepts in their fixed order (386 keywords in all).
const std::array<Concept, 20>& concept_lexicon();

}  // namespace semantic
