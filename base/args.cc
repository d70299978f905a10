#include "base/args.h"

#include <charconv>

namespace base {

std::string Args::Value(std::string_view name, std::string_view fallback) const {
  auto it = Values.find(name);
  return it == Values.end() ? std::string(fallback) : it->second;
}

Result<Args> ParseArgs(const std::vector<std::string>& args, std::span<const Option> known) {
  Args out;
  bool options = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (!options || a == "-" || !a.starts_with("-")) {
      out.Operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out.Values["help"] = "";
      continue;
    }
    if (!a.starts_with("--")) return Fail("unknown option {}", a);
    std::string_view body = std::string_view(a).substr(2);
    std::optional<std::string> inline_value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const Option* opt = nullptr;
    for (const Option& o : known) {
      if (o.Name == body) opt = &o;
    }
    if (opt == nullptr) return Fail("unknown option --{}", body);
    if (out.Values.contains(body)) return Fail("option --{} is given twice", body);
    std::string value;
    if (opt->TakesValue) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Fail("option --{} needs a value", body);
      }
    } else if (inline_value) {
      return Fail("option --{} takes no value", body);
    }
    out.Values.emplace(std::string(body), std::move(value));
  }
  return out;
}

Result<int64_t> IntValue(const Args& a, std::string_view name, int64_t fallback, int64_t lo, int64_t hi) {
  if (!a.Has(name)) return fallback;
  std::string v = a.Value(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) {
    return Fail("option --{}: \"{}\" is not a whole number from {} to {}", name, v, lo, hi);
  }
  return n;
}

}  // namespace base
