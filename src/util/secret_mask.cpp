#include "util/secret_mask.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "util/crypto.h"
#include "util/text.h"

namespace util {

namespace {

constexpr int kMaxWalkDepth = 64;
constexpr std::size_t kMaxHeld = 256;

// Trimmed and long enough to be masked by value; empty otherwise.
std::string usable(std::string_view secret) {
  std::string s = trim(secret);
  return scalar_count(s) >= kMinMaskedSecretChars ? s : std::string();
}

void add_unique(std::vector<std::string>& out, std::string value) {
  if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

void collect(const Json& v, int depth, std::vector<std::string>& out) {
  if (depth >= kMaxWalkDepth) return;
  if (v.is_array()) {
    for (const auto& e : v) collect(e, depth + 1, out);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string() && is_secret_member_name(it.key()))
        add_unique(out, usable(it.value().get_ref<const std::string&>()));
      else
        collect(it.value(), depth + 1, out);
    }
  }
}

struct HeldSecrets {
  std::mutex mutex;
  std::deque<std::string> values;  // oldest first
};

HeldSecrets& held() {
  static HeldSecrets h;
  return h;
}

std::string json_escaped(std::string_view s) {
  const std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The Base64 characters that encode `s` alone when it sits at byte offset
// 0, 1 or 2 of a longer encoded text (the characters that also hold bits of
// the neighbouring bytes left out).
std::vector<std::string> base64_pieces(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string encoded = base64_encode(std::string(offset, '\0') + std::string(s));
    const std::size_t first = (8 * offset + 5) / 6, last = 8 * (offset + s.size()) / 6;
    std::string piece = encoded.substr(first, last - first);
    out.push_back(piece);
    std::replace(piece.begin(), piece.end(), '+', '-');
    std::replace(piece.begin(), piece.end(), '/', '_');
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

bool is_secret_member_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
  return has("key") || has("secret") || has("credential") || has("password") || has("authorization") ||
         (has("token") && !has("tokens"));
}

std::vector<std::string> secret_forms(std::string_view secret) {
  const std::string escaped = json_escaped(secret);
  std::vector<std::string> candidates{std::string(secret), escaped, replace_all(escaped, "/", "\\/")};
  for (const bool lower : {false, true})
    for (std::string_view keep : {"", "/"}) candidates.push_back(percent_encoded(secret, keep, lower));
  for (auto& piece : base64_pieces(secret)) candidates.push_back(std::move(piece));
  std::vector<std::string> forms;
  for (auto& c : candidates)
    if (scalar_count(c) >= kMinMaskedSecretChars) add_unique(forms, std::move(c));
  return forms;
}

std::string mask_secrets(std::string_view text, std::span<const std::string> secrets, std::string_view marker) {
  std::vector<std::string> list;
  for (const auto& s : secrets) {
    const std::string u = usable(s);
    if (!u.empty())
      for (auto& form : secret_forms(u)) add_unique(list, std::move(form));
  }
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::string out(text);
  for (const auto& secret : list) {
    std::string next;
    std::size_t pos = 0;
    for (std::size_t at; (at = out.find(secret, pos)) != std::string::npos; pos = at + secret.size())
      next.append(out, pos, at - pos).append(marker);
    if (pos == 0) continue;  // not found
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> secret_values(const Json& value) {
  std::vector<std::string> out;
  collect(value, 0, out);
  return out;
}

std::vector<std::string> secret_values_in_text(std::string_view json_text) {
  Json v = Json::parse(json_text, nullptr, false);
  return v.is_discarded() ? std::vector<std::string>{} : secret_values(v);
}

void hold_secret(std::string_view value) {
  std::string s = usable(value);
  if (s.empty()) return;
  HeldSecrets& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = std::find(h.values.begin(), h.values.end(), s);
  if (it != h.values.end()) h.values.erase(it);
  h.values.push_back(std::move(s));
  if (h.values.size() > kMaxHeld) h.values.pop_front();
}

std::vector<std::string> held_secrets() {
  HeldSecrets& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  return {h.values.begin(), h.values.end()};
}

}  // namespace util
