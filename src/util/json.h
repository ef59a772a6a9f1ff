// JSON helpers: strict parsing, writers and the record reader.
//
// Records sent to the front end use nlohmann::ordered_json (declared order,
// every key present, absent = null). Free maps and files with sorted keys use
// nlohmann::json. Records coming in are read with RecordReader:
//   - unknown keys are ignored, a missing required key is refused,
//   - null counts as absent for an optional field,
//   - an integer field takes a JSON integer token only (3.0 is refused),
//   - a record that allows it may come as an array of all its fields in
//     order (optional ones included, as null), no element missing or left over.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How deep JSON from outside may nest: arrays and objects inside each
// other. Copying, writing and comparing a value recurse once per level, so
// every value read from outside is held to this when it is parsed.
inline constexpr int kMaxJsonDepth = 512;

struct JsonError {
  std::string message;
  bool too_deep = false;  // the value nests deeper than allowed
};

// Parses exactly one JSON value (whitespace around it allowed). An object
// that repeats a key is refused, and so is a value that nests more than
// `max_depth` arrays and objects.
// With `unique_keys` false a repeated key is allowed and the last one wins.
std::expected<Json, JsonError> parse_json_checked(std::string_view text, int max_depth = kMaxJsonDepth,
                                                  bool unique_keys = true);
// The same with the message alone.
std::expected<Json, std::string> parse_json_strict(std::string_view text);
// Repeated keys allowed (the last wins); a discarded value when the text is
// not one JSON value or nests deeper than kMaxJsonDepth.
Json parse_json_lenient(std::string_view text);
// The top level of a JSON value: arrays and objects inside it are dropped
// unread, however deep, so a line too deep to take whole still gives its
// plain members. A discarded value when the text is not JSON.
Json parse_json_top_level(std::string_view text);

// Compact form, UTF-8 kept as is (no \u escapes), invalid UTF-8 replaced.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
// Two-space indent and a trailing newline, as the files written by the program.
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);

// Name of a value's type for messages ("a string", "an integer", ...).
std::string describe_json_type(const Json& v);

// A record field that may be absent: its value, or null.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

class RecordReader;

// A record type T is readable when `read_record(RecordReader&, T&)` exists.
template <class T>
concept Record = requires(RecordReader& r, T& t) { read_record(r, t); };

// Reading of one JSON value into T; the error is a short message.
template <class T>
std::expected<T, std::string> read_json_value(const Json& v);

class RecordReader {
 public:
  // `allow_array` lets the record come as an array of its fields in order.
  explicit RecordReader(const Json& v, bool allow_array = false);

  template <class T>
  void required(std::string_view key, T& out) {
    const Json* v = field(key);
    if (v == nullptr || (v->is_null() && !accepts_null<T>())) {
      fail("missing field `" + std::string(key) + "`");
      return;
    }
    take(key, *v, out);
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    const Json* v = field(key);
    // In array form an optional field still takes its place; only fields
    // with a default may be left off the end.
    if (as_array_) min_length_ = next_index_;
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    T value{};
    if (take(key, *v, value)) out = std::move(value);
  }

  // Optional with a default: absent or null leaves `out` unchanged.
  template <class T>
  void optional_or(std::string_view key, T& out) {
    const Json* v = field(key);
    if (v == nullptr || v->is_null()) return;
    take(key, *v, out);
  }

  // Ends the reading: a record in array form must hold every field up to the
  // last one without a default, and nothing more.
  void finish();
  // A record in array form must have exactly `n` elements, even when its
  // last fields have a default.
  void expect_array_length(std::size_t n);

  // The number of elements of a record read in array form; nothing for an object.
  std::optional<std::size_t> array_length() const {
    return as_array_ ? std::optional<std::size_t>(value_.size()) : std::nullopt;
  }

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  template <class T>
  static constexpr bool accepts_null() {
    return std::is_same_v<T, Json>;
  }
  const Json* field(std::string_view key);
  template <class T>
  bool take(std::string_view key, const Json& v, T& out) {
    auto r = read_json_value<T>(v);
    if (!r) {
      fail(std::string(r.error()) + " at field `" + std::string(key) + "`");
      return false;
    }
    out = std::move(*r);
    return true;
  }

  const Json& value_;
  bool as_array_ = false;
  std::size_t next_index_ = 0;
  std::size_t min_length_ = 0;
  std::optional<std::string> error_;
};

// A record type opts into the array form with `static constexpr bool kAllowArray = true;`.
template <class T>
constexpr bool record_allows_array() {
  if constexpr (requires { T::kAllowArray; }) return T::kAllowArray;
  return false;
}

// A record type names itself in type errors with
// `static constexpr std::string_view kRecordName = "struct Name";`.
template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::kRecordName; }) return T::kRecordName;
  return "a record";
}

// Reads a whole record; the first problem found is the error.
template <Record T>
std::expected<T, std::string> read_record_from(const Json& v, bool allow_array = record_allows_array<T>()) {
  if (!v.is_object() && !(allow_array && v.is_array()))
    return std::unexpected("invalid type: " + describe_json_type(v) + ", expected " + std::string(record_name<T>()));
  RecordReader r(v, allow_array);
  T out{};
  read_record(r, out);
  r.finish();
  if (!r.ok()) return std::unexpected(*r.error());
  return out;
}

// Reads `text` as exactly one JSON value (parse_json_strict: repeated keys
// refused, depth bounded) holding a record T; the error is the parser's or
// the record reader's text.
template <Record T>
std::expected<T, std::string> parse_record(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_record_from<T>(*v);
}

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type { using elem = T; };
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type { using elem = T; };
template <class T> struct is_string_map : std::false_type {};
template <class T> struct is_string_map<std::map<std::string, T>> : std::true_type { using elem = T; };
std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected);
}  // namespace detail

template <class T>
std::expected<T, std::string> read_json_value(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return detail::wrong_type(v, "a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return detail::wrong_type(v, "a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "` is out of range");
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected an unsigned integer");
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer `" + std::to_string(i) + "` is out of range");
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer `" + std::to_string(i) + "` is out of range");
      }
      return static_cast<T>(i);
    }
    return detail::wrong_type(v, "an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return detail::wrong_type(v, "a number");
    return v.get<T>();
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto r = read_json_value<typename detail::is_optional<T>::elem>(v);
    if (!r) return std::unexpected(r.error());
    return T{std::move(*r)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return detail::wrong_type(v, "a list");
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = read_json_value<typename detail::is_vector<T>::elem>(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!v.is_object()) return detail::wrong_type(v, "a map");
    T out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_json_value<typename detail::is_string_map<T>::elem>(it.value());
      if (!r) return std::unexpected(r.error());
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  } else if constexpr (Record<T>) {
    return read_record_from<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

}  // namespace util
