// The Windows programs of the stand-in host. A child process whose program is one of the
// Windows tools (powershell.exe, diskpart.exe, pnputil.exe, …) is answered by a handler in this
// process instead of a Linux child; powershell.exe in turn hands the decoded script to the
// handler its first line names ("# quillmoor: shadow-create"). Every run is recorded as one JSON
// line in "processes.log" of the host folder: the program, its arguments, the script's name and
// text for PowerShell, the exit code.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/standin/hostdesc.h"
#include "platform/standin/standin.h"
#include "platform/win/processes.h"

namespace standin {

// Answers one run of a Windows tool: fills `out` (exit code, output) and returns success, or
// fails as CreateProcessW would.
using ToolHandler = std::function<base::Status(Host& host, const base::Context& ctx, const win::ProcessSpec& spec,
                                               win::ProcessOutput& out)>;

// A Windows tool whose work runs as a real Linux process, so that it can outlive the program that
// started it (cmd.exe's waits): the Linux program and the arguments that do the work.
using ToolCommand = std::function<std::vector<std::string>(Host& host, const win::ProcessSpec& spec)>;
// The built-in tool commands (wintools.cc); tool names as for FindTool.
const ToolCommand* FindToolCommand(std::string_view exe_name);

// One PowerShell script as the stand-in's PowerShell received it.
struct ScriptRun {
  std::string name;              // from the "# quillmoor: <name>" first line
  std::string text;              // the whole decoded script
  std::vector<std::string> env;  // the child's environment entries
};
using ScriptHandler =
    std::function<void(Host& host, const base::Context& ctx, const ScriptRun& run, win::ProcessOutput& out)>;

// The built-in handlers. Tool names are lower-case file names ("powershell.exe").
const ToolHandler* FindTool(std::string_view exe_name);
const ScriptHandler* FindScript(std::string_view name);

// A handler for one host only, in front of the built-in ones (tests use it for canned replies).
void OverrideScript(Host& host, std::string name, ScriptHandler h);
void OverrideTool(Host& host, std::string exe_name, ToolHandler h);
// The host's own handler for a script, if a test set one.
std::optional<ScriptHandler> HostScript(Host& host, std::string_view name);

// The arguments of a Windows command line by the CommandLineToArgvW rules (the program first).
std::vector<std::string> CommandLineToArgv(std::string_view line);
// The arguments a tool was given: `args`, or those of `command_line` after the program.
std::vector<std::string> ToolArgs(const win::ProcessSpec& spec);

// The script's name from its first line, or "" when it does not carry one.
std::string ScriptName(std::string_view script);

// The inputs of a script. The program's scripts carry them in a parameter block right after the
// naming comment: plain assignments, one a line, each value single-quoted with an embedded quote
// doubled, the block ended by an empty line:
//   # quillmoor: shadow-create
//   $Volume = '\\?\Volume{…}\'
//
//   …the script, which uses $Volume
// As in PowerShell, names compare without regard to case, a name set twice has its last value,
// and the typographic single quotes (U+2018 to U+201B) quote as ' does.
// Names keep the spelling they were first set with: the same list as the environment's.
using ScriptParams = Environment;

// The parameter block of `script`. A script whose second line is not an assignment ("$…") has no
// block and no inputs. A line of the block that is not such an assignment is an error in the
// words of PowerShell's parser ("At line:2 char:11", the line, the message, the error's
// identity), as a script that cannot be parsed fails before any of it runs.
base::Result<ScriptParams> ReadScriptParams(std::string_view script);

// The values of the named inputs of a run, in the order asked. When the block is malformed or an
// input is not set, fails the run as PowerShell would (exit code 1, the message on standard
// error) and returns std::nullopt.
std::optional<std::vector<std::string>> ScriptInputs(const ScriptRun& run, std::initializer_list<std::string_view> names,
                                                     win::ProcessOutput& out);

// Appends one record to "processes.log" of the host folder (nothing for a host without folder).
void RecordProcess(Host& host, const base::Json& record);

// The built-in script handlers of the shadow-copy scripts (shadow.cc), the PowerShell tool
// (powershell.cc) and the other Windows tools (wintools.cc).
void AddShadowScripts(std::vector<std::pair<std::string, ScriptHandler>>& table);
// The hardware-fit script after a restore: C: grown for real, Windows RE through reagentc
// (resize.cc).
void AddResizeScripts(std::vector<std::pair<std::string, ScriptHandler>>& table);
// The drivers-and-printers scripts (inventory, printer-install, printer-settings,
// missing-devices) answered from the PC's live state (fleetscripts.cc, fleet.h).
void AddFleetScripts(std::vector<std::pair<std::string, ScriptHandler>>& table);
void AddWindowsTools(std::vector<std::pair<std::string, ToolHandler>>& table);
// pnputil.exe: /add-driver <inf> /install, /enum-devices /drivers [/problem], /enum-drivers
// (pnputil.cc).
void AddPnputil(std::vector<std::pair<std::string, ToolHandler>>& table);
base::Status RunPowerShell(Host& host, const base::Context& ctx, const win::ProcessSpec& spec, win::ProcessOutput& out);

}  // namespace standin
