// The stand-in's Windows PowerShell: decodes -EncodedCommand (base64 of UTF-16LE), reads the
// script's naming comment and hands it to that script's handler, which answers the script's
// contract against the host. A script without a handler fails as a broken script would: exit
// code 1 and a message on standard error.
#include <algorithm>
#include <mutex>

#include "internal/base/text.h"
#include "platform/standin/tools.h"

namespace standin {

namespace {

struct Tables {
  std::vector<std::pair<std::string, ToolHandler>> tools;
  std::vector<std::pair<std::string, ScriptHandler>> scripts;
};

const Tables& Builtins() {
  static const Tables t = [] {
    Tables t;
    t.tools.emplace_back("powershell.exe", RunPowerShell);
    AddWindowsTools(t.tools);
    AddShadowScripts(t.scripts);
    return t;
  }();
  return t;
}

std::string DecodeScript(std::string_view b64, bool& ok) {
  auto bytes = base::ParseBase64(b64);
  ok = bytes.has_value() && bytes->size() % 2 == 0;
  if (!ok) return "";
  std::u16string w;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    w.push_back(static_cast<char16_t>(std::to_integer<uint16_t>((*bytes)[i]) | std::to_integer<uint16_t>((*bytes)[i + 1]) << 8));
  }
  return base::FromUTF16(w);
}

}  // namespace

const ToolHandler* FindTool(std::string_view exe_name) {
  for (const auto& [n, h] : Builtins().tools) {
    if (n == exe_name) return &h;
  }
  return nullptr;
}

const ScriptHandler* FindScript(std::string_view name) {
  for (const auto& [n, h] : Builtins().scripts) {
    if (n == name) return &h;
  }
  return nullptr;
}

std::vector<std::string> CommandLineToArgv(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  // The program's name: up to the closing quote or the first blank, without escapes.
  std::string prog;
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
    while (i < line.size() && (quoted || !space(line[i]))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !space(line[i]))) arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<std::string> ToolArgs(const win::ProcessSpec& spec) {
  if (spec.command_line.empty()) return spec.args;
  auto argv = CommandLineToArgv(spec.command_line);
  return std::vector<std::string>(argv.begin() + 1, argv.end());
}

std::string ScriptName(std::string_view script) {
  std::string_view first = script.substr(0, script.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.remove_suffix(1);
  constexpr std::string_view kPrefix = "# quillmoor: ";
  if (first.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(first.substr(kPrefix.size()));
}

base::Status RunPowerShell(Host& host, const base::Context& ctx, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  std::string text;
  bool found = false, ok = false;
  std::vector<std::string> args = ToolArgs(spec);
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
  return {};
}

}  // namespace standin
