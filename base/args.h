// The command lines of the companion programs (plyx, plyxserver), read the way such tools are
// read: options and operands in any order, "--name value" or "--name=value", "--" ends the
// options, and an option the command does not know is an error rather than an operand.
//
//   constexpr base::Option kOpts[] = {{"to", true}, {"quiet", false}};
//   auto a = base::ParseArgs(args, kOpts);   // a->Value("to"), a->Has("quiet"), a->Operands
//
// "-h" and "--help" are known to every command (Has("help")).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct Option {
  std::string_view Name;  // without the leading "--"
  bool TakesValue = false;
};

struct Args {
  std::map<std::string, std::string, std::less<>> Values;  // options given, with their values ("" for flags)
  std::vector<std::string> Operands;                       // everything else, in order

  bool Has(std::string_view name) const { return Values.contains(name); }
  // The value of an option, or `fallback` when it was not given.
  std::string Value(std::string_view name, std::string_view fallback = "") const;
};

// Fails on an unknown option ("unknown option --quiet"), an option without its value, a value
// given to a flag, and an option given twice. A lone "-" is an operand.
Result<Args> ParseArgs(const std::vector<std::string>& args, std::span<const Option> known);

// A whole number option in [lo, hi]: `fallback` when absent; fails naming the option otherwise.
Result<int64_t> IntValue(const Args& a, std::string_view name, int64_t fallback, int64_t lo, int64_t hi);

}  // namespace base
