// The stand-in's Windows PowerShell: decodes -EncodedCommand (base64 of UTF-16LE), reads the
// script's naming comment and hands it to that script's handler, which answers the script's
// contract against the host, its inputs read from the script's parameter block
// (ReadScriptParams). A script without a handler fails as a broken script would: exit
// code 1 and a message on standard error. As Windows PowerShell writing to a pipe does, it
// writes both streams in the OEM code page (850 here, that of a Western European Windows) unless
// the script set [Console]::OutputEncoding to UTF-8.
#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/tools.h"

namespace standin {

namespace {

// Handlers paired with the names they answer to. The lookups scan these vectors from the front, so
// of two entries with the same name the one added first wins.
struct Tables {
  std::vector<std::pair<std::string, ToolHandler>> tools;
  std::vector<std::pair<std::string, ScriptHandler>> scripts;
};

// Filled once, on the first call, and constant from then on. FindTool and FindScript hand out
// pointers into these vectors, which stay valid only because nothing is added after the
// initializer has run.
const Tables& Builtins() {
  static const Tables t = [] {
    Tables t;
    t.tools.emplace_back("powershell.exe", RunPowerShell);
    AddWindowsTools(t.tools);
    AddPnputil(t.tools);
    AddShadowScripts(t.scripts);
    AddResizeScripts(t.scripts);
    AddFleetScripts(t.scripts);
    return t;
  }();
  return t;
}

// Sets `ok` to false when the base64 does not parse or yields an odd number of bytes, which cannot
// be UTF-16. The text is then empty, so callers have to test `ok` rather than the result.
std::string DecodeScript(std::string_view b64, bool& ok) {
  auto bytes = base::ParseBase64(b64);
  ok = bytes.has_value() && bytes->size() % 2 == 0;
  if (!ok) return "";
  std::u16string w;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // Low byte first: 0x41 0x00 gives 0x0041, "A". Surrogate halves are pushed as they come and
    // left for FromUTF16 to deal with.
    w.push_back(static_cast<char16_t>(std::to_integer<uint16_t>((*bytes)[i]) | std::to_integer<uint16_t>((*bytes)[i + 1]) << 8));
  }
  return base::FromUTF16(w);
}

// The upper half of code page 850.
constexpr char16_t kCP850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8,
    0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF,
    0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2,
    0x25A0, 0x00A0,
};

// UTF-8 text in code page 850; a character the code page lacks becomes "?", as the console's
// conversion does.
std::string ToOEM(std::string_view utf8) {
  std::string out;
  for (char16_t c : base::ToUTF16(utf8)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const char16_t* p = std::find(std::begin(kCP850), std::end(kCP850), c);
    // The position in the table plus 0x80 is the byte: U+00E9 stands at index 2 and becomes 0x82.
    out += p == std::end(kCP850) ? '?' : static_cast<char>(0x80 + (p - std::begin(kCP850)));
  }
  return out;
}

// Whether a line of the script sets the console's output encoding to UTF-8.
bool SetsUTF8Output(std::string_view script) {
  // PowerShell ignores case in type and member names, so the search runs on a lower-cased copy.
  std::string s = base::ToLowerASCII(script);
  // Goes on past an occurrence that does not match, since a script may read or save the encoding
  // before it sets it.
  for (size_t at = s.find("[console]::outputencoding"); at != std::string::npos;
       at = s.find("[console]::outputencoding", at + 1)) {
    size_t eol = s.find('\n', at);
    std::string_view line = std::string_view(s).substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    // The line is cut to begin at the property, so "utf8" counts only after an "=" to its right.
    // `$old = [Console]::OutputEncoding` has its "=" on the left and does not match.
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.find("utf8", eq) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Compares exactly, so the caller passes a lower-case file name without its folder, as
// StandinProcesses::Tool does. That method looks at the host's own overrides first; here only the
// built-in handlers are known. Null means no built-in tool has that name.
const ToolHandler* FindTool(std::string_view exe_name) {
  for (const auto& [n, h] : Builtins().tools) {
    if (n == exe_name) return &h;
  }
  return nullptr;
}

// Built-in scripts only, matched with case. RunPowerShell asks HostScript first, so an override on
// the host takes precedence over what is found here.
const ScriptHandler* FindScript(std::string_view name) {
  for (const auto& [n, h] : Builtins().scripts) {
    if (n == name) return &h;
  }
  return nullptr;
}

// Splits a command line by the quoting rules of Windows programs. The result has at least one
// element, the program's name, even for an empty line; ToolArgs relies on that when it skips the
// first.
std::vector<std::string> CommandLineToArgv(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  // The program's name: up to the closing quote or the first blank, without escapes.
  std::string prog;
  // A backslash has no special meaning in this part, so a quoted folder may end in one. Without a
  // closing quote the rest of the line is the name and no arguments follow.
  if (i < line.size() && line[i] == '"') {
    size_t e = line.find('"', 1);
    prog = line.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1);
    i = e == std::string_view::npos ? line.size() : e + 1;
  } else {
    while (i < line.size() && !space(line[i])) prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && space(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // One argument a round, ended by a blank outside quotes. Quotes are dropped but still open an
    // argument, so `""` yields an empty one.
    while (i < line.size() && (quoted || !space(line[i]))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Backslashes are special only in front of a quote, where each pair gives one. Two and a
        // quote give one backslash and switch quoting; three and a quote give one backslash and a
        // literal quote.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Inside quotes a doubled quote stands for one and quoting goes on: `"a""b"` gives a"b.
          // The first of the two is skipped here, the second by the increment shared by all three
          // cases.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Not in front of a quote, so all the backslashes are kept, as in `C:\dir\file`.
        arg.append(slashes, '\\');
        // The run of backslashes may have ended at the line's end or at a blank, hence the second
        // test. An unquoted blank is left in place for the loop condition to end the argument.
        if (i < line.size() && (quoted || !space(line[i]))) arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// A raw command line takes precedence over `args`. Its first element is the program's name, which
// handlers do not get.
std::vector<std::string> ToolArgs(const win::ProcessSpec& spec) {
  if (spec.command_line.empty()) return spec.args;
  auto argv = CommandLineToArgv(spec.command_line);
  return std::vector<std::string>(argv.begin() + 1, argv.end());
}

std::string ScriptName(std::string_view script) {
  // Trimming comes before the comparison, so a first line with the prefix but no name loses the
  // prefix's final space, fails to match and counts as unnamed.
  std::string_view first = base::TrimRight(script.substr(0, script.find('\n')), "\r ");
  constexpr std::string_view kPrefix = "# quillmoor: ";
  if (first.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(first.substr(kPrefix.size()));
}

namespace {

// The length of the PowerShell single quote at s[i] (' or one of U+2018 to U+201B), or 0.
size_t QuoteAt(std::string_view s, size_t i) {
  // The curly quotes are E2 80 98 to E2 80 9B in UTF-8, hence the length of 3. Callers advance by
  // the returned length, never by a fixed 1.
  if (i >= s.size()) return 0;
  if (s[i] == '\'') return 1;
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && s[i + 2] >= '\x98' && s[i + 2] <= '\x9B') return 3;
  return 0;
}

// Counts code points by leaving out UTF-8 continuation bytes (10xxxxxx), so that columns and marks
// in an error line up under text with accents.
size_t Characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool Blank(char c) { return c == ' ' || c == '\t'; }
// The cast matters: isalnum is undefined for the negative values a plain char can hold.
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// PowerShell's report of a script it cannot parse, pointing at `len` bytes from `at`.
base::Error ParseError(std::string_view script, size_t at, size_t len, std::string_view message, std::string_view id) {
  // The search begins one byte before `at`, so a line feed at `at` itself is not taken for the
  // start of its line. At 0 there is no such byte and the subtraction would wrap.
  size_t start = at == 0 ? 0 : script.rfind('\n', at - 1);
  start = start == std::string_view::npos || at == 0 ? 0 : start + 1;
  size_t end = script.find('\n', at);
  std::string_view line = script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t number = 1 + static_cast<size_t>(std::count(script.begin(), script.begin() + static_cast<ptrdiff_t>(start), '\n'));
  // Counted from zero, as it is also the indentation of the marks; the message adds one. For "#
  // quillmoor: x", then "$a 5" with the error at the 5, this is 3 and the report says line:2
  // char:4.
  size_t column = Characters(line.substr(0, at - start));
  // Marks stop at the end of the line, so an unterminated string over several lines is underlined
  // on its first only. The inner min keeps the subtraction from wrapping when `at` lies beyond the
  // trimmed line, and there is at least one mark.
  size_t marks = std::max<size_t>(1, Characters(script.substr(at, std::min(len, line.size() - std::min(line.size(), at - start)))));
  return base::Error(fmt::format(
      "At line:{} char:{}\r\n+ {}\r\n+ {}{}\r\n{}\r\n"
      "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\r\n"
      "    + FullyQualifiedErrorId : {}",
      number, column + 1, line, std::string(column, ' '), std::string(marks, '~'), message, id));
}

// The token at `at`: up to the next blank or line end.
size_t TokenLength(std::string_view s, size_t at) {
  size_t e = at;
  while (e < s.size() && !Blank(s[e]) && s[e] != '\r' && s[e] != '\n') ++e;
  return e - at;
}

base::Error Unexpected(std::string_view script, size_t at) {
  size_t n = TokenLength(script, at);
  return ParseError(script, at, n, fmt::format("Unexpected token '{}' in expression or statement.", script.substr(at, n)),
                    "UnexpectedToken");
}

// The end of the text counts as a line end, so after a false result s[i] may be read. A carriage
// return counts only before a line feed or at the very end.
bool LineEnds(std::string_view s, size_t i) { return i >= s.size() || s[i] == '\n' || (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] == '\n')); }

}  // namespace

base::Result<ScriptParams> ReadScriptParams(std::string_view script) {
  ScriptParams params;
  size_t i = script.find('\n');
  // The block has to begin with "$" right at the start of the second line. Anything else there
  // means a script without parameters, which is an empty result and not an error.
  if (i == std::string_view::npos || i + 1 >= script.size() || script[i + 1] != '$') return params;
  ++i;
  // One assignment a line, until an empty line or the end.
  while (!LineEnds(script, i)) {
    // Only an empty line or the end of the script closes the block, so other code directly below
    // the last assignment is an error.
    if (script[i] != '$') return base::Fail(Unexpected(script, i));
    size_t j = i + 1;
    while (j < script.size() && NameChar(script[j])) ++j;
    if (j == i + 1) {
      return base::Fail(ParseError(script, i, 1,
                                   "Variable reference is not valid. '$' was not followed by a valid variable name "
                                   "character. Consider using ${} to delimit the name.",
                                   "InvalidVariableReference"));
    }
    std::string_view name = script.substr(i + 1, j - i - 1);
    while (j < script.size() && Blank(script[j])) ++j;
    if (LineEnds(script, j) || script[j] != '=') {
      if (!LineEnds(script, j)) return base::Fail(Unexpected(script, j));
      return base::Fail(ParseError(script, i, j - i, fmt::format("Missing '=' after ${} in the parameter block.", name),
                                   "MissingEqualsInParameterBlock"));
    }
    // Kept so that a missing value is reported at the "=" and not at the end of the line.
    size_t eq = j++;
    while (j < script.size() && Blank(script[j])) ++j;
    if (LineEnds(script, j)) {
      return base::Fail(
          ParseError(script, eq, 1, "You must provide a value expression following the '=' operator.", "ExpectedValueExpression"));
    }
    size_t q = QuoteAt(script, j);
    // Only single-quoted literals are read; numbers, double-quoted strings and expressions are
    // refused.
    if (q == 0) return base::Fail(Unexpected(script, j));
    // A single-quoted literal: two quotes in a row stand for the first; it may run over lines.
    std::string value;
    size_t k = j + q;
    for (;;) {
      if (k >= script.size()) {
        return base::Fail(
            ParseError(script, j, script.size() - j, "The string is missing the terminator: '.", "TerminatorExpectedAtEndOfString"));
      }
      if (size_t a = QuoteAt(script, k); a != 0) {
        if (size_t b = QuoteAt(script, k + a); b != 0) {
          // The first quote of the pair is copied with its own bytes, so a curly one stays curly.
          // For 'it''s' the value is it's.
          value.append(script.substr(k, a));
          k += a + b;
          continue;
        }
        k += a;
        break;
      }
      value += script[k++];
    }
    while (k < script.size() && Blank(script[k])) ++k;
    if (!LineEnds(script, k)) return base::Fail(Unexpected(script, k));
    params.Set(name, std::move(value));
    // Searches from behind the closing quote, not from the line's start, because the value may
    // itself contain line feeds.
    i = script.find('\n', k);
    if (i == std::string_view::npos) break;
    ++i;
  }
  return params;
}

// Returns the values in the order of `names`. On nullopt, `out` already holds exit code 1 and the
// message, so a handler has only to return. A malformed block fails the script even when the
// faulty variable is not among `names`.
std::optional<std::vector<std::string>> ScriptInputs(const ScriptRun& run, std::initializer_list<std::string_view> names,
                                                     win::ProcessOutput& out) {
  auto fail = [&](std::string text) -> std::optional<std::vector<std::string>> {
    out.exit_code = 1;
    out.err = std::move(text) + "\r\n";
    return std::nullopt;
  };
  auto params = ReadScriptParams(run.text);
  if (!params) return fail(params.error().Text());
  std::vector<std::string> values;
  for (std::string_view n : names) {
    auto v = params->Get(n);
    if (!v) {
      return fail(fmt::format(
          "The variable '${}' cannot be retrieved because it has not been set.\r\n"
          "    + CategoryInfo          : InvalidOperation: ({}:String) [], RuntimeException\r\n"
          "    + FullyQualifiedErrorId : VariableIsUndefined",
          n, n));
    }
    values.push_back(std::move(*v));
  }
  return values;
}

// Failures of the script or its arguments are reported through `out`, while the status is success
// throughout: the program did start, and it is the exit code that tells how it ended.
base::Status RunPowerShell(Host& host, const base::Context& ctx, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  std::string text;
  bool found = false, ok = false;
  std::vector<std::string> args = ToolArgs(spec);
  // The bound leaves room for a value, so a final -EncodedCommand with nothing after it counts as
  // not given.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (base::EqualFoldASCII(args[i], "-EncodedCommand")) {
      text = DecodeScript(args[i + 1], ok);
      found = true;
      break;
    }
  }
  if (!found || !ok) {
    out.exit_code = 1;
    out.err = found ? "Cannot process the command because the value specified with -EncodedCommand is not properly encoded."
                    : "The stand-in PowerShell runs only scripts given with -EncodedCommand.";
    return {};
  }
  ScriptRun run{ScriptName(text), text, spec.env ? *spec.env : host.system().Environ()};
  // Written before a handler is looked up, so scripts that fail or have no answer are in the log
  // too. StandinProcesses::Run adds its own record, with the exit code, after this function
  // returns.
  RecordProcess(host, {{"powershellScript", run.name}, {"text", run.text}});
  std::optional<ScriptHandler> h = HostScript(host, run.name);
  if (!h && !run.name.empty()) {
    if (const ScriptHandler* b = FindScript(run.name)) h = *b;
  }
  if (!h) {
    out.exit_code = 1;
    out.err = run.name.empty() ? "The stand-in host answers only scripts whose first line is \"# quillmoor: <name>\"."
                               : "The stand-in host has no answer for the script " + base::Quote(run.name) + ".";
    return {};
  }
  (*h)(host, ctx, run, out);
  // Converted last, once the handler has written both streams. The choice depends on the script's
  // text alone, so handlers write UTF-8 in either case.
  if (!SetsUTF8Output(run.text)) {
    out.out = ToOEM(out.out);
    out.err = ToOEM(out.err);
  }
  return {};
}

}  // namespace standin
