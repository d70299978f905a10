// The stand-in's answers to the drivers-and-printers scripts, from the PC's live state (fleet.h):
//
//   inventory         Win32_PnPSignedDriver, Get-PrinterPort, Get-Printer, Get-PrinterDriver and
//                     Get-PrintConfiguration, as "JSON " and ConvertTo-Json -Compress's text
//                     (which writes <, >, & and ' as \u003c, \u003e, \u0026, \u0027)
//   printer-install   the printer driver (Add-PrinterDriver finds it by name in the driver
//                     store's Printer INFs), the port, the printer, its location and comment,
//                     from the QX_* environment entries
//   printer-settings  Set-PrintConfiguration with the ticket read from the file QX_TICKET names;
//                     a ticket without a PrintTicket element, or any ticket for a printer
//                     described with "refuseTickets", is refused as Windows refuses one
//   missing-devices   Win32_PnPEntity with ConfigManagerErrorCode 28
//
// The scripts set the console to UTF-8; the stand-in's PowerShell (powershell.cc) applies that.
#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/fleet.h"
#include "platform/standin/parts.h"
#include "platform/standin/tools.h"

namespace standin {

namespace {

constexpr std::string_view kTcpIpClass = "MSFT_TcpIpPrinterPort";

// The ticket Windows gives a printer it has just added (the driver's defaults).
constexpr std::string_view kDefaultTicket =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "version=\"1\"></psf:PrintTicket>";

constexpr std::string_view kNullOrEmpty =
    "Cannot validate argument on parameter 'Name'. The argument is null or empty. Provide an argument that is not null "
    "or empty, and then try the command again.";

std::string Env(const ScriptRun& run, std::string_view name) {
  for (const auto& e : run.env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && base::EqualFoldASCII(std::string_view(e).substr(0, eq), name)) return e.substr(eq + 1);
  }
  return "";  // $env:X of an unset entry is $null, an empty text where a text is wanted
}

// A terminating error of a cmdlet, as Windows PowerShell writes it to standard error.
void CmdletError(win::ProcessOutput& out, std::string_view cmdlet, std::string_view message, std::string_view category,
                 std::string_view id) {
  out.exit_code = 1;
  out.err += fmt::format("{} : {}\r\nAt line:1 char:1\r\n+ {} ...\r\n+ {}\r\n    + CategoryInfo          : {}\r\n"
                         "    + FullyQualifiedErrorId : {}\r\n \r\n",
                         cmdlet, message, cmdlet, std::string(cmdlet.size(), '~'), category, id);
}

// ConvertTo-Json -Compress's text of a document.
std::string PowerShellJson(const base::Json& j) {
  std::string out;
  for (char c : base::DumpJSON(j)) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

template <class T>
T* Named(std::vector<T>& list, std::string_view name) {
  for (auto& x : list) {
    if (base::EqualFoldASCII(x.name, name)) return &x;
  }
  return nullptr;
}

const std::string* DriverInf(const FleetDescription& f, std::string_view driver) {
  for (const auto& [n, inf] : f.printerDrivers) {
    if (base::EqualFoldASCII(n, driver)) return &inf;
  }
  return nullptr;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool PublishedInf(std::string_view inf) {
  std::string l = base::ToLowerASCII(inf);
  return l.starts_with("oem") && l.ends_with(".inf");
}

void Inventory(Host& host, const base::Context&, const ScriptRun&, win::ProcessOutput& out) {
  FleetDescription f = ReadFleet(host);
  base::Json devices = base::Json::array(), printers = base::Json::array();
  for (const auto& d : f.devices) {
    if (d.problem != 0 || !PublishedInf(d.inf)) continue;
    devices.push_back({{"Name", d.name},
                       {"HardwareID", d.hardwareIds.empty() ? "" : d.hardwareIds[0]},
                       {"Class", Upper(d.className)},
                       {"Inf", d.inf}});
  }
  for (auto& p : f.printers) {
    if (p.type == "Connection") continue;
    const PrinterPortDescription* port = Named(f.printerPorts, p.port);
    if (!port || port->className != kTcpIpClass) continue;
    const std::string* inf = DriverInf(f, p.driver);
    printers.push_back({{"Name", p.name},
                        {"DriverName", p.driver},
                        {"PortName", port->name},
                        {"Location", p.location},
                        {"Comment", p.comment},
                        {"DriverInf", inf ? *inf : ""},
                        {"Host", port->hostAddress.empty() ? port->hostIp : port->hostAddress},
                        {"PortNumber", port->portNumber},
                        {"Protocol", port->protocol == "lpr" ? 2 : 1},
                        {"Queue", port->queue},
                        {"ByteCounting", port->byteCounting},
                        {"SNMPEnabled", port->snmpEnabled},
                        {"SNMPCommunity", port->snmpCommunity},
                        {"SNMPIndex", port->snmpIndex},
                        {"Ticket", p.ticket}});
  }
  base::Json reply = {{"Devices", std::move(devices)}, {"Printers", std::move(printers)}};
  out.exit_code = 0;
  out.out = "JSON " + PowerShellJson(reply) + "\r\n";
}

void MissingDevices(Host& host, const base::Context&, const ScriptRun&, win::ProcessOutput& out) {
  FleetDescription f = ReadFleet(host);
  base::Json devices = base::Json::array();
  for (const auto& d : f.devices) {
    if (d.problem != 28) continue;
    base::Json ids = base::Json::array();
    for (const auto& i : d.hardwareIds) ids.push_back(i);
    for (const auto& i : d.compatibleIds) ids.push_back(i);
    devices.push_back({{"InstanceID", d.instanceId}, {"Name", d.name}, {"Class", d.className}, {"IDs", std::move(ids)}});
  }
  out.exit_code = 0;
  out.out = "JSON " + PowerShellJson(base::Json{{"Devices", std::move(devices)}}) + "\r\n";
}

// Add-PrinterDriver -Name: the Printer INF of the driver store that declares the driver.
base::Result<std::pair<std::string, std::string>> AddablePrinterDriver(Host& host, const FleetDescription& f,
                                                                       std::string_view name) {
  if (name.empty()) return base::Fail("{}", kNullOrEmpty);
  if (!host.elevated()) return base::Fail("Access is denied.");
  for (const auto& p : f.driverPackages) {
    std::string path = StoreInfPath(host, p);
    auto m = host.Map(path);
    std::optional<std::string> text = m ? ReadHostFile(m->real) : std::nullopt;
    if (!text) continue;
    auto inf = ParseInf(*text);
    if (!inf) continue;
    for (const auto& d : inf->PrinterDrivers()) {
      if (base::EqualFoldASCII(d, name)) return std::make_pair(d, path);
    }
  }
  return base::Fail("The specified driver does not exist in the driver store.");
}

std::optional<uint32_t> Whole(std::string_view s, uint32_t hi) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = std::stoull(std::string(s));
  if (n > hi) return std::nullopt;
  return static_cast<uint32_t>(n);
}

void ConversionError(win::ProcessOutput& out, std::string_view param, std::string_view value, std::string_view type) {
  CmdletError(out, "Add-PrinterPort",
              fmt::format("Cannot process argument transformation on parameter '{}'. Cannot convert value \"{}\" to type "
                          "\"{}\". Error: \"Input string was not in a correct format.\"",
                          param, value, type),
              fmt::format("InvalidData: (:) [Add-PrinterPort], ParameterBindingArgumentTransformationException"),
              fmt::format("ParameterArgumentTransformationError,Add-PrinterPort"));
}

void PrinterInstall(Host& host, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
  std::string name = Env(run, "QX_NAME"), driver = Env(run, "QX_DRIVER"), portName = Env(run, "QX_PORT");
  std::string text;
  out.exit_code = 0;
  // Parameters PowerShell refuses to bind end the script before anything changes.
  auto unbound = [&](std::string_view cmdlet, std::string_view param) {
    CmdletError(out, cmdlet,
                fmt::format("Cannot validate argument on parameter '{}'. The argument is null or empty. Provide an argument "
                            "that is not null or empty, and then try the command again.",
                            param),
                fmt::format("InvalidData: (:) [{}], ParameterBindingValidationException", cmdlet),
                fmt::format("ParameterArgumentValidationErrorEmptyStringNotAllowed,{}", cmdlet));
  };
  if (name.empty()) return unbound("Get-Printer", "Name");
  UpdateFleet(host, [&](FleetDescription& f) {
    bool changed = false;
    // The printer driver.
    if (!DriverInf(f, driver)) {
      auto add = AddablePrinterDriver(host, f, driver);
      if (!add) {
        text += "ERR the printer driver \"" + driver + "\" is not on this PC and could not be added: " + add.error().Text() + "\r\n";
        return false;
      }
      f.printerDrivers.push_back(*add);
      changed = true;
      text += "NOTE added printer driver " + driver + "\r\n";
    }
    // The port: one of the same name is used if it is a TCP/IP port to the same host.
    std::string qxHost = Env(run, "QX_HOST");
    PrinterPortDescription* port = Named(f.printerPorts, portName);
    if (port && (port->className != kTcpIpClass || (!port->hostAddress.empty() && !base::EqualFoldASCII(port->hostAddress, qxHost)))) {
      portName += "_qx";
      port = Named(f.printerPorts, portName);
    }
    bool lpr = base::EqualFoldASCII(Env(run, "QX_PROTO"), "lpr");
    if (!port && (portName.empty() || qxHost.empty())) {
      unbound("Add-PrinterPort", portName.empty() ? "Name" : lpr ? "LprHostAddress" : "PrinterHostAddress");
      return changed;
    }
    if (!port) {
      PrinterPortDescription p;
      p.name = portName;
      p.hostAddress = qxHost;
      if (lpr) {
        p.protocol = "lpr";
        p.portNumber = 515;
        p.queue = Env(run, "QX_QUEUE");
        p.byteCounting = Env(run, "QX_BYTES") == "1";
      } else {
        std::string num = Env(run, "QX_PORTNUM");
        auto n = Whole(num, UINT32_MAX);
        if (!n) {
          ConversionError(out, "PortNumber", num, "System.UInt32");
          return changed;
        }
        p.portNumber = *n;
        if (Env(run, "QX_SNMP") == "1") {
          std::string idx = Env(run, "QX_SNMPINDEX");
          auto i = Whole(idx, UINT32_MAX);
          if (!i) {
            ConversionError(out, "SNMPIndex", idx, "System.UInt32");
            return changed;
          }
          p.snmpEnabled = true;
          p.snmpIndex = *i;
          p.snmpCommunity = Env(run, "QX_COMMUNITY");
        }
      }
      f.printerPorts.push_back(std::move(p));
      port = &f.printerPorts.back();
      changed = true;
      text += "NOTE added port " + portName + "\r\n";
    }
    std::string usedPort = port->name;
    // The printer.
    if (PrinterDescription* p = Named(f.printers, name)) {
      p->driver = driver;
      p->port = usedPort;
      text += "NOTE updated the existing printer " + name + "\r\n";
    } else {
      PrinterDescription np;
      np.name = name;
      np.driver = driver;
      np.port = usedPort;
      np.ticket = std::string(kDefaultTicket);
      f.printers.push_back(std::move(np));
      text += "NOTE added printer " + name + "\r\n";
    }
    PrinterDescription* p = Named(f.printers, name);
    if (std::string l = Env(run, "QX_LOCATION"); !l.empty()) p->location = l;
    if (std::string c = Env(run, "QX_COMMENT"); !c.empty()) p->comment = c;
    text += "OK\r\n";
    return true;
  });
  out.out = std::move(text);
}

void PrinterSettings(Host& host, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
  std::string name = Env(run, "QX_NAME"), path = Env(run, "QX_TICKET");
  auto m = host.Map(path);
  std::optional<std::string> ticket = m && m->exists ? ReadHostFile(m->real) : std::nullopt;
  if (!ticket) {
    CmdletError(out, "Get-Content", fmt::format("Cannot find path '{}' because it does not exist.", path),
                fmt::format("ObjectNotFound: ({}:String) [Get-Content], ItemNotFoundException", path),
                "PathNotFound,Microsoft.PowerShell.Commands.GetContentCommand");
    return;
  }
  if (ticket->starts_with("\xEF\xBB\xBF")) ticket->erase(0, 3);
  bool done = false;
  UpdateFleet(host, [&](FleetDescription& f) {
    PrinterDescription* p = Named(f.printers, name);
    if (!p) {
      CmdletError(out, "Set-PrintConfiguration", "The printer name is invalid.",
                  fmt::format("NotSpecified: (MSFT_PrinterConfiguration:ROOT/StandardCimv2/MSFT_PrinterConfiguration) "
                              "[Set-PrintConfiguration], CimException"),
                  "HRESULT 0x80070709,Set-PrintConfiguration");
      return false;
    }
    if (p->refuseTickets || ticket->find("PrintTicket") == std::string::npos) {
      CmdletError(out, "Set-PrintConfiguration", "The data is invalid.",
                  "InvalidArgument: (MSFT_PrinterConfiguration:ROOT/StandardCimv2/MSFT_PrinterConfiguration) "
                  "[Set-PrintConfiguration], CimException",
                  "HRESULT 0x8007000d,Set-PrintConfiguration");
      return false;
    }
    p->ticket = *ticket;
    done = true;
    return true;
  });
  if (done) {
    out.exit_code = 0;
    out.out = "OK\r\n";
  }
}

}  // namespace

void AddFleetScripts(std::vector<std::pair<std::string, ScriptHandler>>& table) {
  table.emplace_back("inventory", Inventory);
  table.emplace_back("printer-install", PrinterInstall);
  table.emplace_back("printer-settings", PrinterSettings);
  table.emplace_back("missing-devices", MissingDevices);
}

}  // namespace standin
