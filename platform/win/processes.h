// win::Processes: child processes (CreateProcessW with environment, creation flags and a hidden
// window; standard input, output and error through pipes), killed when their context ends; and
// ShellExecuteW.
//
// Thread safety: all calls may be made from several tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/types.h"

namespace win {

// dwCreationFlags
inline constexpr uint32_t CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr uint32_t CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr uint32_t DETACHED_PROCESS = 0x00000008;
inline constexpr uint32_t CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
// nShowCmd
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

struct ProcessSpec {
  std::string program;            // the executable's full path (lpApplicationName)
  std::vector<std::string> args;  // the arguments after the program, quoted for the command line
                                  // by the CommandLineToArgvW rules
  // When set, the exact command line (lpCommandLine, the program's name included) instead of
  // the quoted `args`, for programs such as cmd.exe that read it their own way.
  std::string command_line;
  // The whole environment block ("NAME=value" entries); std::nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  uint32_t creation_flags = 0;
  bool hide_window = false;       // STARTF_USESHOWWINDOW with SW_HIDE
  std::string dir;                // current folder; empty inherits the caller's
  std::string stdin_data;         // written to the child's standard input, which is then closed
  bool merge_stderr = false;      // standard error goes to the standard output pipe
};

struct ProcessOutput {
  uint32_t exit_code = 0;  // GetExitCodeProcess, valid when Run succeeded
  std::string out;         // standard output as the child wrote it
  std::string err;         // standard error (empty with merge_stderr)
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Starts the child, feeds its standard input, collects its standard output and error whole
  // and waits for it to end. A child that ends with any exit code is a success (the code is in
  // `out`); the call fails when the child cannot be started, or with the context's error when
  // the context ends first, in which case the child is killed (TerminateProcess) and `out` holds
  // what it wrote until then.
  virtual base::Status Run(const base::Context& ctx, const ProcessSpec& spec, ProcessOutput& out) = 0;
  // Starts the child without waiting for it or collecting its output (detached helpers): its
  // process id.
  virtual base::Result<uint32_t> Start(const ProcessSpec& spec) = 0;
  // ShellExecuteW(NULL, verb, file, parameters, dir, show): fails with the Windows error when the
  // shell reports one (a result of 32 or less), ERROR_CANCELLED when the user declined "runas".
  virtual base::Status ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                                    std::string_view dir, int show) = 0;
};

}  // namespace win
