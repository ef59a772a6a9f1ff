/*
 * Parses JSON text under a depth limit, writes values back as text and reads records field by
 * field. The parsing entry points share one callback-driven parser and differ in whether too deep
 * a container is refused or dropped, whether repeated keys are refused, and how failure is
 * reported. A RecordReader keeps its first error instead of throwing; fields must be asked for in
 * declared order, since the array form is read by position, and `finish` comes last because it
 * compares the length with what was asked for.
 */
#include "util/json.h"

#include <set>

namespace util {

namespace {

// DuplicateKey and TooDeep are thrown by the callback to leave Json::parse early; parse_bounded
// catches both.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

enum class Deeper { Refuse, Drop };

// The parser itself keeps its own stack; this callback bounds the depth and
// checks keys with one set of seen keys per open object.
std::expected<Json, JsonError> parse_bounded(std::string_view text, int max_depth, Deeper deeper, bool unique_keys) {
  // One entry per open kept container, innermost last; nullopt means its keys are not checked. In
  // {"a":[{"a":1}]} the two objects have separate sets, so the inner "a" is no duplicate.
  std::vector<std::optional<std::set<std::string>>> seen;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers already open around this one.
        if (depth >= max_depth) {
          // With a limit of 2, the third bracket of [[[ arrives with depth 2 and is refused.
          if (deeper == Deeper::Refuse) throw TooDeep{};
          return false;  // dropped: walked by the parser, never stored
        }
        // Arrays get an entry too, so that each end event pops the one its own start pushed.
        if (event == Json::parse_event_t::object_start && unique_keys) seen.emplace_back(std::set<std::string>{});
        else seen.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // Called for kept containers only.
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // Keys of dropped containers come here too; only kept ones are checked.
        if (depth <= max_depth && !seen.empty() && seen.back()) {
          auto key = parsed.get<std::string>();
          if (!seen.back()->insert(key).second) throw DuplicateKey{key};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return std::unexpected(JsonError{"duplicate field `" + d.key + "`", false});
  } catch (const TooDeep&) {
    return std::unexpected(JsonError{"nested deeper than " + std::to_string(max_depth) + " levels", true});
  } catch (const Json::exception& e) {
    // Syntax errors, empty text and leftovers after the value end here.
    return std::unexpected(JsonError{e.what(), false});
  }
}

}  // namespace

std::expected<Json, JsonError> parse_json_checked(std::string_view text, int max_depth, bool unique_keys) {
  return parse_bounded(text, max_depth, Deeper::Refuse, unique_keys);
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  auto r = parse_bounded(text, kMaxJsonDepth, Deeper::Refuse, true);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

Json parse_json_lenient(std::string_view text) {
  auto r = parse_bounded(text, kMaxJsonDepth, Deeper::Refuse, false);
  return r ? std::move(*r) : Json(Json::value_t::discarded);
}

// The outermost container has depth 0 and stays; anything nested has depth 1 and goes, so
// {"a":1,"b":[2]} gives {"a":1}.
Json parse_json_top_level(std::string_view text) {
  auto r = parse_bounded(text, 1, Deeper::Drop, false);
  if (!r) return Json(Json::value_t::discarded);
  // The parser leaves a discarded placeholder where a dropped member was.
  for (auto it = r->begin(); r->is_structured() && it != r->end();) {
    if (it->is_discarded()) it = r->erase(it);
    else ++it;
  }
  return std::move(*r);
}

// With the default handler, dump would throw on invalid UTF-8.
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }
std::string dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::string describe_json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

namespace detail {
std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe_json_type(v) + ", expected " + std::string(expected));
}
}  // namespace detail

// Only a reference to `v` is kept, so it must outlive the reader. A wrong type is recorded as the
// error, and later failures do not replace it.
RecordReader::RecordReader(const Json& v, bool allow_array)
    : value_(v), as_array_(allow_array && v.is_array()) {
  if (!v.is_object() && !as_array_)
    fail("invalid type: " + describe_json_type(v) + ", expected a record");
}

// In array form `key` is ignored and the index moves on even past the end, so `finish` knows how
// many fields were asked for.
const Json* RecordReader::field(std::string_view key) {
  if (as_array_) {
    std::size_t i = next_index_++;
    return i < value_.size() ? &value_[i] : nullptr;
  }
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

// With a required field, an optional one and one with a default, next_index_ ends at 3 and
// min_length_ at 2: arrays of 2 or 3 pass, 4 reports "expected 3" and 1 reports "expected 2".
void RecordReader::finish() {
  if (!as_array_) return;
  if (value_.size() > next_index_ || value_.size() < min_length_) {
    std::size_t expected = value_.size() > next_index_ ? next_index_ : min_length_;
    fail("invalid length " + std::to_string(value_.size()) + ", expected " + std::to_string(expected) +
         " elements in sequence");
  }
}

void RecordReader::expect_array_length(std::size_t n) {
  if (as_array_ && value_.size() != n)
    fail("invalid length " + std::to_string(value_.size()) + ", expected " + std::to_string(n) +
         " elements in sequence");
}

}  // namespace util
