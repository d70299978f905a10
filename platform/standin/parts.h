// The stand-in's implementation of each seam interface, one factory per file, so each grows on
// its own: files.cc, volumes.cc, registry.cc, services.cc, pipes.cc, security.cc, processes.cc,
// system.cc, desktop.cc.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/standin/standin.h"

namespace standin {

std::unique_ptr<win::Files> NewFiles(Host& host);
std::unique_ptr<win::Volumes> NewVolumes(Host& host);
std::unique_ptr<win::Registry> NewRegistry(Host& host);
std::unique_ptr<win::Services> NewServices(Host& host);
std::unique_ptr<win::Pipes> NewPipes(Host& host);
std::unique_ptr<win::Security> NewSecurity(Host& host);
std::unique_ptr<win::Processes> NewProcesses(Host& host);
std::unique_ptr<win::System> NewSystem(Host& host);
std::unique_ptr<win::Desktop> NewDesktop(Host& host);

// Keeps a move (or, with `to` empty, a deletion) for the next restart (pending.cc).
base::Status QueuePendingFileOperation(Host& host, std::string_view from, std::string_view to, bool replace);

// Lets a file of the host be run as a program, as Windows runs any image file: an ELF file or a
// script ("#!") that lost its execute bits (copied through the seam, which makes plain files)
// gets them back. False when the file is not such a program.
bool MakeRunnable(const std::string& real);

// The NetBIOS form of a host name: upper case, at most 15 characters.
std::string NetBIOSName(std::string_view host);
// The (DNS host name, NetBIOS name) host.json gives the PC (system.cc).
std::pair<std::string, std::string> DescribedNames(const HostDescription& d);

// The stand-in's own small files in the host folder (the service table, the tools' state, the
// operations kept for the restart …), hostfiles.cc. ReadHostFile gives the whole file, or nothing
// when it cannot be opened; ReplaceHostFile writes it under a temporary name and renames it into
// place, so a reader in another process sees the old text or the new one.
std::optional<std::string> ReadHostFile(const std::string& path);
bool ReplaceHostFile(const std::string& path, std::string_view data);

}  // namespace standin
