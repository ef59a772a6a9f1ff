#include "util/json.h"

#include <set>

namespace util {

namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object; arrays push an empty marker.
  std::vector<std::optional<std::set<std::string>>> stack;
  auto cb = [&stack](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        stack.emplace_back(std::set<std::string>{});
        break;
      case Json::parse_event_t::array_start:
        stack.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!stack.empty() && stack.back()) {
          auto key = parsed.get<std::string>();
          if (!stack.back()->insert(key).second) throw DuplicateKey{key};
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
    return std::unexpected("duplicate field `" + d.key + "`");
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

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

RecordReader::RecordReader(const Json& v, bool allow_array)
    : value_(v), as_array_(allow_array && v.is_array()) {
  if (!v.is_object() && !as_array_)
    fail("invalid type: " + describe_json_type(v) + ", expected a record");
}

const Json* RecordReader::field(std::string_view key) {
  if (as_array_) {
    std::size_t i = next_index_++;
    return i < value_.size() ? &value_[i] : nullptr;
  }
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

void RecordReader::finish() {
  if (as_array_ && next_index_ < value_.size())
    fail("invalid length " + std::to_string(value_.size()) + ", expected " + std::to_string(next_index_) +
         " elements in sequence");
}

}  // namespace util
