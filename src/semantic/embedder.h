// The built-in local text embedder "local-legal-tfidf-256": hashed legal
// concepts, CJK character grams and ASCII words folded into 256 buckets and
// scaled to unit length. No model file, no network, no state.
//
// The engine's built-in embedding provider (core/retrieval/semantic.py) computes the
// same function to the last bit: stored block vectors and search queries
// are only comparable because both sides add the same features in the same
// order (concepts in lexicon order; then grams by first occurrence, a CJK
// run's 2-grams before its 3-grams; then words by first occurrence).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace semantic {

inline constexpr std::string_view kLocalModelId = "local-legal-tfidf-256";
inline constexpr std::size_t kDimensions = 256;
// Bytes of a stored vector: 256 little-endian 32-bit floats.
inline constexpr std::size_t kVectorBytes = kDimensions * 4;

using Vector = std::array<float, kDimensions>;

// The unit vector of `text`, or 256 zeros when the text (trimmed of Unicode
// white space) is empty or yields no feature. Invalid UTF-8 is read as
// U+FFFD. Never fails; safe to call from any thread.
Vector embed_text_local_builtin(std::string_view text);

// The 1024-byte little-endian layout of a vector, as block_vectors stores it.
std::string vector_blob(const Vector& v);

// Reads one component of a stored vector (`bytes` holds kVectorBytes).
float blob_component(const unsigned char* bytes, std::size_t i);

}  // namespace semantic
