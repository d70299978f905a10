// The moves and deletions that MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT) leaves for the next
// restart. Windows keeps them in the registry value PendingFileRenameOperations and the session
// manager carries them out early in the next start; the stand-in keeps them, in the order they
// were asked, in <host>/pending-file-operations.json:
//   [{"from": "C:\\Program Files\\ferrowick\\Quillmoor.exe", "to": "", "replace": false}, …]
// "to" empty is a deletion.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/standin/parts.h"
#include "platform/win/files.h"

namespace standin {

namespace {

std::string PendingPath(Host& host) { return host.folder() + "/pending-file-operations.json"; }

base::Json ReadPending(Host& host) {
  auto j = base::ParseJSON(ReadHostFile(PendingPath(host)).value_or(""));
  return j && j->is_array() ? *j : base::Json::array();
}

bool WritePending(Host& host, const base::Json& list) {
  return ReplaceHostFile(PendingPath(host), base::DumpJSONIndented(list));
}

}  // namespace

base::Status QueuePendingFileOperation(Host& host, std::string_view from, std::string_view to, bool replace) {
  if (host.folder().empty()) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
  auto f = host.FullPath(from);
  if (!f) return base::Fail(f.error());
  std::string t;
  if (!to.empty()) {
    auto full = host.FullPath(to);
    if (!full) return base::Fail(full.error());
    t = *full;
  }
  base::Json list = ReadPending(host);
  list.push_back(base::Json{{"from", *f}, {"to", t}, {"replace", replace}});
  if (!WritePending(host, list)) return base::Fail(win::Errno(FromErrno(errno)));
  return {};
}

std::vector<std::string> RunPendingFileOperations(Host& host) {
  std::vector<std::string> done;
  if (host.folder().empty()) return done;
  base::Json list = ReadPending(host);
  win::Files& files = host.files();
  for (const auto& op : list) {
    if (!op.is_object() || !op.contains("from") || !op["from"].is_string()) continue;
    std::string from = op["from"].get<std::string>();
    std::string to = op.contains("to") && op["to"].is_string() ? op["to"].get<std::string>() : "";
    bool replace = op.contains("replace") && op["replace"].is_boolean() && op["replace"].get<bool>();
    base::Status st;
    if (to.empty()) {
      // A folder goes only when it is empty by now; a file that is already gone is left be.
      auto info = files.GetFileInfo(from);
      if (!info) continue;
      st = info->IsDirectory() ? files.RemoveDirectory(from) : files.DeleteFile(from);
    } else {
      st = files.MoveFile(from, to, replace ? win::MOVEFILE_REPLACE_EXISTING : 0);
    }
    if (st) done.push_back(from);
  }
  ::unlink(PendingPath(host).c_str());
  return done;
}

}  // namespace standin
