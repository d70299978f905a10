#include "base/json.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace base {

namespace {

// Whether `text` opens more than kMaxJSONDepth arrays and objects at once, counting only brackets
// outside strings. The parser's depth on any prefix it accepts is exactly this count, so a
// document that passes cannot nest deeper; one pass, no recursion, before any tree is built.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      depth--;  // below zero only in text the parser refuses anyway
    }
  }
  return false;
}

// The indented text of nlohmann's dump(2), written without recursion and with the indentation
// held at kMaxIndentLevels, so that the text stays proportional to the document however deep.
constexpr int kMaxIndentLevels = 32;

void indentTo(std::string& out, size_t level) {
  out += '\n';
  out.append(2 * std::min<size_t>(level, kMaxIndentLevels), ' ');
}

std::string scalarText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds the tree from the parser's events. nlohmann's own builder finds each member of an
// ordered object by a linear search for an earlier one of the same name, which makes an object
// of n members cost n² (100,000 environment entries took 18 s); here a member is appended, and
// an object past a few members keeps an index of its names. A repeated name keeps its first
// place and takes the last value, as nlohmann's builder does.
class treeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Up to this many members an object is searched; past it, indexed.
  static constexpr size_t kLinear = 16;
  using Members = Json::object_t::Container;
  struct frame {
    Json* node;
    std::unordered_map<std::string_view, size_t> index;  // names → position, past kLinear members
  };

  // Places a value where the parser is: the root, the end of the open array or the pending
  // member of the open object. Returns where it went.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    frame& f = open_.back();
    if (f.node->is_array()) {
      auto& a = f.node->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& members = static_cast<Members&>(f.node->get_ref<Json::object_t&>());
    size_t at = members.size();
    if (f.index.empty()) {
      for (size_t i = 0; i < members.size(); i++) {
        if (members[i].first == key_) at = i;
      }
    } else if (auto it = f.index.find(key_); it != f.index.end()) {
      at = it->second;
    }
    if (at < members.size()) {
      members[at].second = std::move(v);
      return &members[at].second;
    }
    // Names are views of the members' own keys, which stay put: moving a std::string of the
    // vector when it grows keeps a long name's buffer, but not a short one's, so the index is
    // rebuilt after a reallocation.
    bool grows = members.size() == members.capacity();
    members.emplace_back(std::move(key_), std::move(v));
    if (members.size() > kLinear) {
      if (grows || f.index.empty()) {
        f.index.clear();
        f.index.reserve(members.capacity());
        for (size_t i = 0; i < members.size(); i++) f.index.emplace(members[i].first, i);
      } else {
        f.index.emplace(members.back().first, members.size() - 1);
      }
    }
    return &members.back().second;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    open_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<frame> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  if (nestedTooDeep(text)) return Fail("invalid JSON: nested deeper than {} levels", kMaxJSONDepth);
  treeBuilder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const nlohmann::json::exception& e) {
    b.parse_error(0, {}, e);
  }
  if (!ok) {
    // nlohmann's messages start with "[json.exception.parse_error.101] "; keep the readable part.
    std::string what = b.error();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail("invalid JSON: {}", what);
  }
  return std::move(b.root());
}

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJSONIndented(const Json& j) {
  struct Open {
    const Json* node;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Open> open;
  // Writes one value: a scalar or an empty container whole, else its opening bracket, leaving the
  // container open for its members.
  auto write = [&](const Json& v) {
    if (v.is_object() && !v.empty()) {
      out += '{';
      open.push_back({&v, v.begin()});
    } else if (v.is_array() && !v.empty()) {
      out += '[';
      open.push_back({&v, v.begin()});
    } else {
      out += scalarText(v);
    }
  };
  write(j);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.node->end()) {
      bool object = top.node->is_object();
      open.pop_back();
      indentTo(out, open.size());
      out += object ? '}' : ']';
      continue;
    }
    if (top.next != top.node->begin()) out += ',';
    indentTo(out, open.size());
    auto it = top.next++;  // advanced before write() may grow `open` and move `top`
    if (top.node->is_object()) {
      out += scalarText(Json(it.key()));
      out += ": ";
    }
    write(*it);
  }
  return out;
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace base
