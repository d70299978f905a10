// The stand-in's small Windows tools, answering as the real ones do for what the program asks of
// them. What they change is kept in "windows-tools.json" of the host folder:
//
//   bcdedit.exe   /enum firmware lists host.json's "firmwareBootEntries" (identifier and
//                 description of each; by default Windows Boot Manager and two network
//                 entries); /set {fwbootmgr} bootsequence <id> records the next start
//   shutdown.exe  /r /t <s> /d <reason> /c <comment> records a pending restart; /a cancels it
//   reagentc.exe  /info, /enable, /disable of the recovery environment (host.json "windowsRE":
//                 "Enabled" or "Disabled" at first)
//   explorer.exe  records what it was asked to open
//   cmd.exe       runs the remote uninstall's folder clean-up, the one command line the program
//                 gives it, as a real process of its own that outlives its caller:
//                   cmd.exe /d /c "ping -n N 127.0.0.1 >nul & rd /s /q "A" & rd /s /q "B""
//                 ping waits N - 1 intervals of host.json's "pingIntervalMs" (1000 by default);
//                 each rd then deletes its folder with everything in it
//   diskpart.exe  /s <script> runs "select disk N", "clean" and "rescan" lines: clean zeroes the
//                 disk's first and last MiB (its MBR, GPT and backup GPT) so its partitions and
//                 volumes are gone; it is refused for the disk that holds Windows and, with the
//                 disk's host.json "faults": {"diskpartDenied": true}, answers "Access is denied."
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/standin/parts.h"
#include "platform/standin/tools.h"

namespace standin {

namespace {

std::string statePath(Host& host) { return host.folder() + "/windows-tools.json"; }

base::Json readState(Host& host) {
  if (host.folder().empty()) return base::Json::object();
  auto j = base::ParseJSON(ReadHostFile(statePath(host)).value_or(""));
  return j && j->is_object() ? *j : base::Json::object();
}

// The state is what the tools were told; one that cannot be written is lost like a tool's log.
void writeState(Host& host, const base::Json& state) {
  if (!host.folder().empty()) ReplaceHostFile(statePath(host), base::DumpJSONIndented(state));
}

bool is(const std::string& a, std::string_view b) { return base::EqualFoldASCII(a, b); }

void answer(win::ProcessOutput& out, uint32_t code, std::string text) {
  out.exit_code = code;
  (code == 0 ? out.out : out.err) = std::move(text);
}

struct BootEntry {
  std::string id, description;
};

std::vector<BootEntry> bootEntries(Host& host) {
  std::vector<BootEntry> out;
  if (const auto& list = host.description().tools.firmwareBootEntries) {
    for (const auto& e : *list) out.push_back({e.identifier, e.description});
    return out;
  }
  return {{"{bootmgr}", "Windows Boot Manager"},
          {"{6b1f2c3a-0a4e-11ef-9c2d-806e6f6e6963}", "EFI Network 0 for IPv6 (00-15-5D-01-02-03)"},
          {"{6b1f2c3b-0a4e-11ef-9c2d-806e6f6e6963}", "EFI Network 0 for IPv4 (00-15-5D-01-02-03)"}};
}

base::Status bcdedit(Host& host, const base::Context&, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  auto a = ToolArgs(spec);
  if (!host.elevated()) {
    answer(out, 1, "The boot configuration data store could not be opened.\r\nAccess is denied.\r\n");
    return {};
  }
  auto entries = bootEntries(host);
  if (a.size() == 2 && is(a[0], "/enum") && is(a[1], "firmware")) {
    std::string text = "\r\nFirmware Boot Manager\r\n---------------------\r\nidentifier              {fwbootmgr}\r\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      text += fmt::format("{:24}{}\r\n", i == 0 ? "displayorder" : "", entries[i].id);
    }
    text += "timeout                 2\r\n";
    for (const auto& e : entries) {
      std::string title = e.id == "{bootmgr}" ? "Windows Boot Manager" : "Firmware Application (101fffff)";
      text += fmt::format("\r\n{}\r\n{}\r\nidentifier              {}\r\ndescription             {}\r\n", title,
                          std::string(title.size(), '-'), e.id, e.description);
    }
    answer(out, 0, text);
    return {};
  }
  if (a.size() == 4 && is(a[0], "/set") && is(a[1], "{fwbootmgr}") && is(a[2], "bootsequence")) {
    for (const auto& e : entries) {
      if (is(e.id, a[3])) {
        base::Json st = readState(host);
        st["bootSequence"] = e.id;
        writeState(host, st);
        answer(out, 0, "The operation completed successfully.\r\n");
        return {};
      }
    }
    answer(out, 1, "An error occurred while attempting to reference the specified entry.\r\nThe system cannot find the file specified.\r\n");
    return {};
  }
  answer(out, 1, "The parameter is incorrect.\r\nRun \"bcdedit /?\" for command line assistance.\r\n");
  return {};
}

base::Status shutdown(Host& host, const base::Context&, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  auto a = ToolArgs(spec);
  base::Json st = readState(host);
  bool pending = st.contains("restart");
  if (a.size() == 1 && is(a[0], "/a")) {
    if (!pending) {
      answer(out, 1116, "Unable to abort the system shutdown because no shutdown was in progress.(1116)\r\n");
      return {};
    }
    st.erase("restart");
    writeState(host, st);
    answer(out, 0, "");
    return {};
  }
  base::Json restart = {{"delay", 30}, {"reason", ""}, {"comment", ""}};
  bool r = false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (is(a[i], "/r")) {
      r = true;
    } else if (is(a[i], "/t") && i + 1 < a.size()) {
      restart["delay"] = std::atoi(a[++i].c_str());
    } else if (is(a[i], "/d") && i + 1 < a.size()) {
      restart["reason"] = a[++i];
    } else if (is(a[i], "/c") && i + 1 < a.size()) {
      restart["comment"] = a[++i];
    } else {
      answer(out, 87, "The parameter is incorrect.(87)\r\n");
      return {};
    }
  }
  if (!r) {
    answer(out, 87, "The parameter is incorrect.(87)\r\n");
    return {};
  }
  if (pending) {
    answer(out, 1190, "A system shutdown has already been scheduled.(1190)\r\n");
    return {};
  }
  restart["asked"] = base::FormatRFC3339Nano(base::Time::NowUTC());
  st["restart"] = restart;
  writeState(host, st);
  answer(out, 0, "");
  return {};
}

base::Status reagentc(Host& host, const base::Context&, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  auto a = ToolArgs(spec);
  base::Json st = readState(host);
  std::string status = "Disabled";
  if (const auto& s = host.description().tools.windowsRE) status = *s;
  if (st.contains("windowsRE")) status = st["windowsRE"].get<std::string>();
  if (!host.elevated()) {
    answer(out, 5, "REAGENTC.EXE: Operation failed: 5\r\n\r\nREAGENTC.EXE: An error has occurred.\r\n");
    return {};
  }
  if (a.size() == 1 && is(a[0], "/info")) {
    answer(out, 0,
           fmt::format("Windows Recovery Environment (Windows RE) and system reset configuration\r\nInformation:\r\n\r\n"
                       "    Windows RE status:         {}\r\n    Windows RE location:       {}\r\n"
                       "    Boot Configuration Data (BCD) identifier: {}\r\n\r\nREAGENTC.EXE: Operation Successful.\r\n\r\n",
                       status, status == "Enabled" ? "\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE" : "",
                       status == "Enabled" ? "{6b1f2c3c-0a4e-11ef-9c2d-806e6f6e6963}" : "00000000-0000-0000-0000-000000000000"));
    return {};
  }
  if (a.size() == 1 && (is(a[0], "/enable") || is(a[0], "/disable"))) {
    st["windowsRE"] = is(a[0], "/enable") ? "Enabled" : "Disabled";
    writeState(host, st);
    answer(out, 0, "REAGENTC.EXE: Operation Successful.\r\n\r\n");
    return {};
  }
  answer(out, 87, "REAGENTC.EXE: The parameter is incorrect.\r\n");
  return {};
}

// Explorer hands what it opens to the desktop and, like the real one, ends with exit code 1.
base::Status explorer(Host&, const base::Context&, const win::ProcessSpec&, win::ProcessOutput& out) {
  out.exit_code = 1;
  return {};
}

// A folder that rd may delete on the stand-in: a drive path below the drive's root, never one
// under Z: (the Linux root).
bool deletable(std::string_view p) {
  if (p.size() < 4 || p[1] != ':' || p[2] != '\\' || !std::isalpha(static_cast<unsigned char>(p[0]))) return false;
  if (p[0] == 'Z' || p[0] == 'z') return false;
  return p.find("..") == std::string_view::npos && p.find_first_not_of("\\", 3) != std::string_view::npos;
}

std::vector<std::string> cmd(Host& host, const win::ProcessSpec& spec) {
  static const std::regex cleanup(
      R"re(^cmd\.exe /d /c "ping -n ([0-9]{1,4}) 127\.0\.0\.1 >nul & rd /s /q "([^"]+)" & rd /s /q "([^"]+)""$)re",
      std::regex::icase);
  std::smatch m;
  std::string line = spec.command_line;
  if (std::regex_match(line, m, cleanup) && deletable(m[2].str()) && deletable(m[3].str())) {
    auto a = host.Map(m[2].str()), b = host.Map(m[3].str());
    if (a && b) {
      int pings = std::atoi(m[1].str().c_str());
      uint64_t ms = static_cast<uint64_t>(pings > 0 ? pings - 1 : 0) * host.description().tools.pingIntervalMs;
      return {"/bin/sh", "-c", "sleep \"$1\"; rm -rf -- \"$2\"; rm -rf -- \"$3\"", "cmd.exe",
              fmt::format("{}.{:03}", ms / 1000, ms % 1000), a->real, b->real};
    }
  }
  // Anything else is beyond this stand-in: it fails as an unknown command would.
  return {"/bin/sh", "-c", "printf '%s\\r\\n' \"$1\" >&2; exit 1", "cmd.exe",
          "The stand-in's cmd.exe does not know this command line."};
}

// Whether the disk holds the volume Windows runs from (diskpart will not clean that one).
bool holdsWindows(Host& host, int disk) {
  std::string root = host.description().windows.systemRoot.value_or("C:\\Windows").substr(0, 3);
  for (const Backing& v : host.disks().volumes()) {
    if (v.disk != disk || !host.disks().Live(v)) continue;
    for (const std::string& m : v.mounts) {
      if (base::EqualFoldASCII(m, root)) return true;
    }
  }
  return false;
}

base::Status diskpart(Host& host, const base::Context&, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  auto a = ToolArgs(spec);
  std::string text = fmt::format("\r\nMicrosoft DiskPart version 10.0.22621.1\r\n\r\nCopyright (C) Microsoft Corporation.\r\n"
                                 "On computer: {}\r\n\r\n",
                                 host.description().identity.computerName.value_or("STANDIN"));
  auto finish = [&](uint32_t code) {
    out.exit_code = code;
    out.out = std::move(text);
    return base::Status{};
  };
  if (a.size() != 2 || !is(a[0], "/s")) {
    text += "Microsoft DiskPart version 10.0.22621.1\r\n\r\nDISKPART /S <script>\r\n";
    return finish(2);  // the arguments are wrong
  }
  if (!host.elevated()) {
    text += "DiskPart requires elevation.\r\n";
    return finish(1);
  }
  auto m = host.Map(a[1]);
  std::optional<std::string> script = m ? ReadHostFile(m->real) : std::nullopt;
  if (!script) {
    text += "The system cannot find the file specified.\r\n";
    return finish(3);  // the script cannot be opened
  }
  std::optional<int> selected;
  std::istringstream lines(*script);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w.size() == 3 && is(w[0], "select") && is(w[1], "disk")) {
      int n = -1;
      if (w[2].size() <= 4 && w[2].find_first_not_of("0123456789") == std::string::npos) n = std::atoi(w[2].c_str());
      if (n < 0 || !host.disks().Present(n)) {
        text += "The disk you specified is not valid.\r\n\r\nThere is no disk selected.\r\n";
        return finish(2);
      }
      selected = n;
      text += fmt::format("Disk {} is now the selected disk.\r\n\r\n", n);
    } else if (w.size() == 1 && is(w[0], "clean")) {
      if (!selected) {
        text += "There is no disk selected to clean.\r\n\r\nPlease select a disk and try again.\r\n";
        return finish(2);
      }
      const DiskSpec* d = host.disks().Disk(*selected);
      if (holdsWindows(host, *selected)) {
        text += "Virtual Disk Service error:\r\nClean is not allowed on the disk containing the current boot, "
                "system, pagefile, crashdump or hibernation volume.\r\n";
        return finish(4);
      }
      if (d->faults.diskpartDenied) {
        text += "DiskPart has encountered an error: Access is denied.\r\nSee the System Event Log for more information.\r\n";
        return finish(4);  // a service diskpart uses failed
      }
      if (auto st = host.disks().Clean(*selected); !st) {
        text += fmt::format("DiskPart has encountered an error: {}\r\n", st.error());
        return finish(4);
      }
      text += "DiskPart succeeded in cleaning the disk.\r\n\r\n";
    } else if (w.size() == 1 && is(w[0], "rescan")) {
      text += "Please wait while DiskPart scans your configuration...\r\n\r\nDiskPart has finished scanning your configuration.\r\n\r\n";
    } else {
      text += "The arguments specified for this command are not valid.\r\n";
      return finish(5);  // a syntax error
    }
  }
  text += "Leaving DiskPart...\r\n";
  return finish(0);
}

}  // namespace

const ToolCommand* FindToolCommand(std::string_view exe_name) {
  static const ToolCommand c = cmd;
  return exe_name == "cmd.exe" ? &c : nullptr;
}

void AddWindowsTools(std::vector<std::pair<std::string, ToolHandler>>& table) {
  table.emplace_back("bcdedit.exe", bcdedit);
  table.emplace_back("shutdown.exe", shutdown);
  table.emplace_back("reagentc.exe", reagentc);
  table.emplace_back("explorer.exe", explorer);
  table.emplace_back("diskpart.exe", diskpart);
}

}  // namespace standin
