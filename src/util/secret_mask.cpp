#include "util/secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <unicode/uchar.h>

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

template <typename T>
void add_unique(std::vector<T>& out, T value) {
  if (value != T{} && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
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

// Decoding passes after the text as it is. Each pass reads every kind of
// escape at once, so a percent escape inside an HTML reference (or the
// reverse) takes two; nested percent-encoding takes one however deep.
constexpr int kDecodingPasses = 4;

// HTML named character references that stand for one ASCII character.
constexpr std::pair<std::string_view, char> kNamedReferences[] = {
    {"AMP", '&'}, {"DiacriticalGrave", '`'}, {"GT", '>'}, {"Hat", '^'}, {"LT", '<'}, {"NewLine", '\n'}, {"QUOT", '"'},
    {"Tab", '\t'}, {"UnderBar", '_'}, {"VerticalLine", '|'}, {"amp", '&'}, {"apos", '\''}, {"ast", '*'},
    {"bsol", '\\'}, {"colon", ':'}, {"comma", ','}, {"commat", '@'}, {"dollar", '$'}, {"equals", '='}, {"excl", '!'},
    {"grave", '`'}, {"gt", '>'}, {"lbrace", '{'}, {"lbrack", '['}, {"lcub", '{'}, {"lowbar", '_'}, {"lpar", '('},
    {"lsqb", '['}, {"lt", '<'}, {"midast", '*'}, {"num", '#'}, {"percnt", '%'}, {"period", '.'}, {"plus", '+'},
    {"quest", '?'}, {"quot", '"'}, {"rbrace", '}'}, {"rbrack", ']'}, {"rcub", '}'}, {"rpar", ')'}, {"rsqb", ']'},
    {"semi", ';'}, {"sol", '/'}, {"verbar", '|'}, {"vert", '|'}};
constexpr std::size_t kLongestReferenceName = 16;
// The most significant digits of a numeric reference to a code point.
constexpr std::size_t kMostDecimalDigits = 7, kMostHexDigits = 6;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_scalar(std::uint32_t c) { return c >= 1 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

int digit_value(char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The value of the `count` hexadecimal digits at s[at]; -1 when they are not.
long hex_at(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_hex_digit(s[i])) return -1;
    v = v * 16 + digit_value(s[i]);
  }
  return v;
}

struct Escape {
  std::size_t length;  // bytes of the escape sequence
  std::string stands_for;
};

std::string utf8_of(std::uint32_t c) {
  std::string out;
  append_utf8(out, static_cast<char32_t>(c));
  return out;
}

// The escape sequence that starts at s[i], if any:
// - "%", any number of "25" and two hexadecimal digits (percent-encoding
//   nested to any depth undone at once); without the two digits, the "25"
//   stands for "%";
// - a backslash escape: "\u" with four digits (a surrogate pair as one),
//   "\U" with eight, "\x" with two (a byte), or one of JSON's "\/bfnrt;
// - an HTML character reference as HTML reads it: decimal or hexadecimal
//   with any number of leading zeros and an optional ";", or a name with
//   its ";".
std::optional<Escape> escape_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  switch (s[i]) {
    case '%': {
      std::size_t j = i + 1;
      while (at(j) == '2' && at(j + 1) == '5') j += 2;
      const long v = hex_at(s, j, 2);
      if (v >= 0) return Escape{j + 2 - i, std::string(1, static_cast<char>(v))};
      if (j > i + 1) return Escape{j - i, "%"};
      return std::nullopt;
    }
    case '\\': {
      const char kind = at(i + 1);
      if (kind == 'u') {
        const long c = hex_at(s, i + 2, 4);
        if (c < 0) return std::nullopt;
        if (c >= 0xD800 && c < 0xDC00 && at(i + 6) == '\\' && at(i + 7) == 'u') {
          const long low = hex_at(s, i + 8, 4);
          if (low >= 0xDC00 && low < 0xE000)
            return Escape{12, utf8_of(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00))};
        }
        if (c >= 0xD800 && c < 0xE000) return std::nullopt;
        return Escape{6, utf8_of(static_cast<std::uint32_t>(c))};
      }
      if (kind == 'U') {
        const long c = hex_at(s, i + 2, 8);
        if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return std::nullopt;
        return Escape{10, utf8_of(static_cast<std::uint32_t>(c))};
      }
      if (kind == 'x') {
        const long v = hex_at(s, i + 2, 2);
        if (v < 0) return std::nullopt;
        return Escape{4, std::string(1, static_cast<char>(v))};
      }
      static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      const std::size_t k = from.find(kind);
      if (k != std::string_view::npos) return Escape{2, std::string(1, to[k])};
      return std::nullopt;
    }
    case '&': {
      std::size_t j = i + 1;
      if (at(j) == '#') {
        const bool hex = at(j + 1) == 'x' || at(j + 1) == 'X';
        j += hex ? 2 : 1;
        const auto is_digit = [&](char c) { return hex ? is_hex_digit(c) : is_ascii_digit(c); };
        while (at(j) == '0') ++j;
        const std::size_t digits = j;
        std::uint32_t c = 0;
        for (; is_digit(at(j)); ++j)
          if (j - digits < kMostDecimalDigits) c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit_value(at(j)));
        if (j == digits || j - digits > (hex ? kMostHexDigits : kMostDecimalDigits) || !is_scalar(c))
          return std::nullopt;
        if (at(j) == ';') ++j;
        return Escape{j - i, utf8_of(c)};
      }
      while (j - (i + 1) < kLongestReferenceName && is_ascii_letter(at(j))) ++j;
      if (at(j) != ';') return std::nullopt;
      const std::string_view name = s.substr(i + 1, j - i - 1);
      for (const auto& [n, c] : kNamedReferences)
        if (n == name) return Escape{j + 1 - i, std::string(1, c)};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// A decoded view of the layer below it: each escape undone is the piece of
// `view` [view_start, view_end) read from [start, end) of that layer; the
// bytes between pieces are copied one for one.
struct Piece {
  std::size_t view_start, view_end, start, end;
};
struct Layer {
  std::string view;
  std::vector<Piece> pieces;
};

// Builds a view of `s` with pieces put in place of some of its bytes.
class Rewrite {
 public:
  explicit Rewrite(std::string_view s) : s_(s) {}

  // `stands_for` in place of s[start, end); pieces come in order and do not
  // overlap.
  void replace(std::size_t start, std::size_t end, std::string_view stands_for) {
    layer_.view.append(s_, copied_, start - copied_);
    const std::size_t view_start = layer_.view.size();
    layer_.view += stands_for;
    layer_.pieces.push_back({view_start, layer_.view.size(), start, end});
    copied_ = end;
  }

  // The view; nothing when no piece was put in.
  std::optional<Layer> finish() && {
    if (layer_.pieces.empty()) return std::nullopt;
    layer_.view.append(s_, copied_);
    return std::move(layer_);
  }

 private:
  std::string_view s_;
  std::size_t copied_ = 0;
  Layer layer_;
};

// One decoding pass over `s`; nothing when it holds no escape.
std::optional<Layer> decode_once(std::string_view s) {
  Rewrite rewrite(s);
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    auto escape = c == '%' || c == '\\' || c == '&' ? escape_at(s, i) : std::nullopt;
    if (!escape) {
      ++i;
      continue;
    }
    rewrite.replace(i, i + escape->length, escape->stands_for);
    i += escape->length;
  }
  return std::move(rewrite).finish();
}

// The text (no pieces) and its decoded views, each decoded from the one
// before.
std::vector<Layer> layers_of(std::string_view text) {
  std::vector<Layer> layers{Layer{std::string(text), {}}};
  for (int pass = 0; pass < kDecodingPasses; ++pass) {
    auto next = decode_once(layers.back().view);
    if (!next) break;
    layers.push_back(std::move(*next));
  }
  return layers;
}

// A key broken by a line break and indentation, or with invisible
// characters inside, is still the key; a longer run of them ends it (the
// engine's streams hold back less that way).
constexpr std::size_t kLongestGap = 64;
constexpr std::string_view kBreak = "\xff";  // never in UTF-8, so in no form

// The bytes of the character at s[i] and whether the loose views skip it
// (White_Space and Default_Ignorable_Code_Point); an invalid sequence is
// kept.
std::pair<std::size_t, bool> skipped_at(std::string_view s, std::size_t i) {
  const auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) return {1, is_white_space(byte)};
  std::size_t end = i;
  const char32_t c = next_scalar(s, end);
  const bool ignorable = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  return {end - i, ignorable || is_white_space(c)};
}

// `view` without the runs of skipped characters; a run of more than
// kLongestGap characters leaves a break that no form matches across.
Layer loose_of(std::string_view view) {
  Rewrite rewrite(view);
  for (std::size_t i = 0; i < view.size();) {
    auto [length, skipped] = skipped_at(view, i);
    if (!skipped) {
      i += length;
      continue;
    }
    const std::size_t start = i;
    std::size_t chars = 0;
    while (skipped) {
      i += length;
      ++chars;
      if (i == view.size()) break;
      std::tie(length, skipped) = skipped_at(view, i);
    }
    rewrite.replace(start, i, chars > kLongestGap ? kBreak : "");
  }
  auto loose = std::move(rewrite).finish();
  return loose ? std::move(*loose) : Layer{std::string(view), {}};
}

// The bytes [start, end) of the layer below that view byte `v` was read from.
std::pair<std::size_t, std::size_t> below(const std::vector<Piece>& pieces, std::size_t v) {
  auto it =
      std::upper_bound(pieces.begin(), pieces.end(), v, [](std::size_t x, const Piece& p) { return x < p.view_start; });
  if (it == pieces.begin()) return {v, v + 1};
  const Piece& p = *std::prev(it);
  if (v < p.view_end) return {p.start, p.end};
  const std::size_t at = v - p.view_end + p.end;
  return {at, at + 1};
}

// The bytes of the text under [start, end) of layer `k`.
std::pair<std::size_t, std::size_t> in_text(const std::vector<Layer>& layers, std::size_t k, std::size_t start,
                                            std::size_t end) {
  for (; k > 0; --k) {
    start = below(layers[k].pieces, start).first;
    end = below(layers[k].pieces, end - 1).second;
  }
  return {start, end};
}

bool is_continuation(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// A form to look for: its bytes, and whether they are looked for in the
// loose views (white space and ignorable characters left out) or in the
// views as they are.
struct Form {
  std::string bytes;
  bool loose;
  bool operator==(const Form&) const = default;
};

// The forms of one piece: without the characters the loose views skip, and
// the same with each "+" read as a space, as form decoding reads it (so
// skipped too). A piece that would be shorter than 8 characters without
// them is looked for as it is.
void add_matched_forms(std::vector<Form>& forms, const std::string& piece) {
  std::string loose = loose_of(piece).view;
  const bool long_enough = scalar_count(loose) >= kMinMaskedSecretChars;
  add_unique(forms, long_enough ? Form{loose, true} : Form{piece, false});
  if (piece.find('+') == std::string::npos) return;
  std::erase(loose, '+');
  if (scalar_count(loose) >= kMinMaskedSecretChars) add_unique(forms, Form{std::move(loose), true});
}

// What is looked for: each usable secret and its Base64 pieces, 8
// characters or more, in their matched forms.
std::vector<Form> secret_forms(std::span<const std::string> secrets) {
  std::vector<Form> forms;
  for (const auto& secret : secrets) {
    const std::string s = usable(secret);
    if (s.empty()) continue;
    std::vector<std::string> pieces;
    for (auto& piece : base64_pieces(s))
      if (piece.size() >= kMinMaskedSecretChars) add_unique(pieces, std::move(piece));
    add_unique(pieces, s);
    for (const auto& piece : pieces) add_matched_forms(forms, piece);
  }
  return forms;
}

// The spans of `text` to mask: every occurrence of a form in every layer (a
// loose form in the layer's loose view), widened to whole UTF-8 characters,
// overlapping ones merged, in order.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view text, const std::vector<Layer>& layers,
                                                              const std::vector<Form>& forms) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const Layer loose = loose_of(layers[k].view);
    for (const auto& form : forms) {
      const std::string& view = form.loose ? loose.view : layers[k].view;
      for (std::size_t at = view.find(form.bytes); at != std::string::npos;
           at = view.find(form.bytes, at + form.bytes.size())) {
        std::size_t start = at, end = at + form.bytes.size();
        if (form.loose) {
          start = below(loose.pieces, start).first;
          end = below(loose.pieces, end - 1).second;
        }
        std::tie(start, end) = in_text(layers, k, start, end);
        while (start > 0 && is_continuation(text, start)) --start;
        while (is_continuation(text, end)) ++end;
        spans.emplace_back(start, end);
      }
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first < merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

}  // namespace

bool is_secret_member_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
  return has("key") || has("secret") || has("credential") || has("password") || has("authorization") ||
         (has("token") && !has("tokens"));
}

std::string mask_secrets(std::string_view text, std::span<const std::string> secrets, std::string_view marker) {
  const std::vector<Form> forms = secret_forms(secrets);
  if (forms.empty()) return std::string(text);
  const std::vector<Layer> layers = layers_of(text);
  std::string out;
  std::size_t pos = 0;
  for (const auto& [start, end] : secret_spans(text, layers, forms)) {
    out.append(text, pos, start - pos).append(marker);
    pos = end;
  }
  return out.append(text, pos);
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
