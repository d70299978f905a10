/*
 * Turns one diagnostic request into text: diagnose picks a part by kind, and that part cleans the
 * path or key, reads through the platform objects and returns text with a status. For files and
 * listings, CleanPath comes first, expand then finds the matches, and each match is checked by its
 * real location before its contents are shown. A failure on one match, subfolder, subkey or
 * registry value becomes a line of the text, so the others still appear, while a failure of the
 * request itself goes into Err. The pattern is applied per file inside diagFiles, and by diagnose
 * over the whole text of the other kinds once they have succeeded.
 */
#include "internal/diag/diagnose.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/app/hiddencmd.h"
#include "internal/diag/diag.h"

namespace diag {

namespace {

// Another program may hold a log open for writing; an open that did not share that access would
// fail with a sharing violation.
constexpr uint32_t kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// A path after its drive, without the backslashes it begins with.
std::string_view belowDrive(std::string_view path) {
  // The min keeps remove_prefix within a path shorter than two characters. "C:\Windows\Logs" gives
  // "Windows\Logs", and "C:" gives an empty view.
  path.remove_prefix(std::min<size_t>(2, path.size()));
  while (path.starts_with('\\')) path.remove_prefix(1);
  return path;
}

bool IsMissing(const base::Error& e) {
  uint32_t code = base::WindowsCode(e);
  return code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND;
}

// The real place of what `h` has open must be a readable folder of the system drive.
base::Status checkReal(win::Files& files, win::Handle h, std::string_view path, std::string_view drive) {
  auto final = files.GetFinalPathNameByHandle(h);
  if (!final) return base::Fail(final.error());
  std::string_view real = *final;
  // Without the prefix the drive stands at the front. "\\?\UNC\server\share" becomes
  // "UNC\server\share", whose "UN" equals no drive, so network places are refused here too.
  if (real.starts_with("\\\\?\\")) real.remove_prefix(4);
  // The character after the drive must be a backslash, so "C:Windows\Logs" does not pass as
  // "C:\Windows\Logs". The size tests come first because they guard substr and real[2].
  bool inside = real.size() >= 2 && base::EqualFoldASCII(real.substr(0, 2), drive) &&
                (real.size() == 2 || real[2] == '\\') && InRoots(belowDrive(real));
  if (!inside) return base::Fail("{} leads outside the folders diagnostics may read", path);
  return {};
}

// Backup semantics are what lets CreateFile open a folder. Links are followed, since the flag for
// opening the link itself is not given, so the handle stands for the target. The returned
// FileHandle owns the handle.
base::Result<win::FileHandle> openForReading(win::Files& files, std::string_view path, uint32_t access) {
  auto h = files.CreateFile(path, access, kShareAll, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return base::Fail(h.error());
  return win::FileHandle(&files, *h);
}

// A file name against the last element of a path with * (any run) and ? (one character),
// without regard to case, as FindFirstFileW compares.
bool wildMatch(std::string_view pat, std::string_view name) {
  // Folds ASCII letters only; other bytes must be equal.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // One UTF-8 character's length at name[i].
  auto charLen = [&](size_t i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so ? and a retry of * step over whole
    // characters and never stop inside one.
    size_t n = 1;
    while (i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  // `star` is the last * seen and `mark` the place in the name where its run currently ends. Only
  // the last * is ever retried, so no recursion is needed.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '?') {
      ++p;
      n += charLen(n);
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pat.size() && fold(pat[p]) == fold(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last * takes one more character and matching resumes behind it. For
      // "*.log" against "a.log.log", the first ".log" uses up the pattern too early, and the
      // retries go on until `mark` is 5, where the second one fits.
      p = star + 1;
      mark += charLen(mark);
      n = mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up here, so whatever pattern is left after trailing stars had nothing to
  // match.
  return p == pat.size();
}

// The paths a clean path names: itself, or with a wildcard in its last element the entries of
// its folder that match, sorted. The folder they are found in is checked first, so that nothing
// of a place outside the readable folders shows, not even whether a name exists there.
base::Result<std::vector<std::string>> expand(win::Files& files, const std::string& clean, std::string_view drive) {
  std::string_view dir = win::PathDir(clean);
  std::string_view last = win::PathBase(clean);
  auto notFound = [&] { return base::Fail("{}: not found", clean); };
  // The folder above a readable root is not itself in the roots, and checking it would refuse the
  // root as well. In that case the callers' own check of each match decides.
  if (InRoots(belowDrive(dir))) {
    if (auto st = allowedReal(files, dir, drive); !st) {
      if (IsMissing(st.error())) return notFound();
      return base::Fail(st.error());
    }
  }
  std::vector<std::string> out;
  if (last.find_first_of("*?") == std::string_view::npos) {
    auto info = files.GetFileInfo(clean);
    if (!info && IsMissing(info.error())) return notFound();
    out.push_back(clean);  // any other failure is the match's own, reported with it
    return out;
  }
  auto list = files.ListDirectory(dir);
  if (!list) {
    if (IsMissing(list.error())) return notFound();
    return base::Fail(list.error());
  }
  for (const win::FileInfo& e : *list) {
    if (wildMatch(last, e.name)) out.push_back(win::PathJoin(dir, e.name));
  }
  if (out.empty()) return notFound();
  // ListDirectory's order is not relied on: sorting fixes which files come before the kMaxFiles
  // limit in diagFiles.
  std::sort(out.begin(), out.end());
  return out;
}

// "2006-01-02 15:04:05" of a FILETIME in the machine's local time.
std::string localTime(uint64_t filetime) {
  // A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between 1601 and
  // 1970. A value of 0 gives -11644473600, which the clamp then raises to -9000000000.
  int64_t secs = static_cast<int64_t>(filetime / 10000000) - 11644473600LL;
  // base::Time reaches from 1678 to 2262.
  secs = std::clamp<int64_t>(secs, -9'000'000'000LL, 9'000'000'000LL);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  int32_t offset = 0;
#ifdef _WIN32
  // _mkgmtime reads the local fields as if they were UTC, so the difference from `t` is the zone's
  // offset: 3600 for one hour east. If the conversion fails the offset stays 0 and the time shows
  // as UTC.
  if (localtime_s(&tm, &t) == 0) offset = static_cast<int32_t>(_mkgmtime(&tm) - t);
#else
  if (localtime_r(&t, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
#endif
  base::Time when{std::chrono::sys_seconds(std::chrono::seconds(secs)), offset};
  return base::FormatLogTime(when).substr(0, 19);
}

void listLine(std::string& out, const win::FileInfo& info, std::string_view name) {
  out += fmt::format("{}  {:12d}  {}{}\n", localTime(info.last_write_time), info.size, name,
                     info.IsDirectory() ? "\\" : "");
}

// `out` and `count` are shared between diagList and the recursion: the limit covers all lines
// together, and text already written survives a later failure.
struct Walk {
  win::Files& files;
  std::string_view drive;
  std::string& out;
  size_t count = 0;

  bool full() const { return count >= kMaxEntries; }

  // The entries of `dir` in name order, each followed by the contents of a first-level folder.
  base::Status list(const std::string& dir, const std::string& prefix) {
    auto entries = files.ListDirectory(dir);
    if (!entries) return base::Fail(entries.error());
    std::sort(entries->begin(), entries->end(),
              [](const win::FileInfo& a, const win::FileInfo& b) { return a.name < b.name; });
    for (const win::FileInfo& e : *entries) {
      // Reaching the limit is no error. Every level returns success, and diagList adds the closing
      // note.
      if (full()) return {};
      std::string rel = prefix + e.name;
      listLine(out, e, rel);
      ++count;
      // The prefix doubles as the depth: it is empty for the requested folder and "name\" one
      // level down.
      if (!e.IsDirectory() || !prefix.empty()) continue;  // the second level is not entered
      std::string sub = win::PathJoin(dir, e.name);
      // The folder's own line is already written, so a link that leads out shows its name followed
      // by the refusal, but nothing of its contents.
      base::Status st = allowedReal(files, sub, drive);
      if (st) st = list(sub, rel + "\\");
      if (!st) out += fmt::format("{}: {}\n", sub, st.error());
    }
    return {};
  }
};

}  // namespace

// Asks for attribute access only, which is enough to resolve the real place and needs no right to
// read the contents.
base::Status allowedReal(win::Files& files, std::string_view path, std::string_view drive) {
  auto h = openForReading(files, path, win::FILE_READ_ATTRIBUTES);
  if (!h) return base::Fail(h.error());
  return checkReal(files, h->get(), path, drive);
}

base::Result<std::string> readTail(win::Files& files, std::string_view path, size_t bytes, std::string_view drive) {
  // The handle that is checked is the one that is read, so the file cannot be swapped for a
  // link in between.
  auto h = openForReading(files, path, win::GENERIC_READ);
  if (!h) return base::Fail(h.error());
  if (auto st = checkReal(files, h->get(), path, drive); !st) return base::Fail(st.error());
  auto info = files.GetFileInformationByHandle(h->get());
  if (!info) return base::Fail(info.error());
  // Opening a folder succeeds because of the backup semantics, so it has to be turned away here.
  if ((info->attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) return base::Fail("is a folder (use a listing)");
  auto size = files.GetFileSize(h->get());
  if (!size) return base::Fail(size.error());

  // Reads `n` bytes from `off`, looping because one read may return fewer. A read of 0 bytes means
  // the end of the file, and the result is then shorter than `n`.
  auto readAt = [&](uint64_t off, size_t n) -> base::Result<std::string> {
    std::string buf(n, '\0');
    size_t done = 0;
    while (done < n) {
      auto got = files.ReadAt(h->get(), std::as_writable_bytes(std::span(buf.data() + done, n - done)), off + done);
      if (!got) return base::Fail(got.error());
      if (*got == 0) break;
      done += *got;
    }
    buf.resize(done);
    return buf;
  };
  auto head = readAt(0, 2);
  if (!head) return base::Fail(head.error());
  // With `bytes` at least 1, as diagFiles passes it, `start` never exceeds the size even after
  // rounding up, so the subtraction below cannot wrap. For 3 bytes with the last 2 asked for,
  // `start` goes from 1 to 2 and one byte is read.
  uint64_t start = *size > bytes ? *size - bytes : 0;
  if (start % 2 == 1) ++start;  // UTF-16 stays aligned
  auto data = readAt(start, static_cast<size_t>(std::min<uint64_t>(bytes, *size - start)));
  if (!data) return base::Fail(data.error());
  // A tail that starts later has lost the byte order mark, and Decode needs it to tell UTF-16 from
  // other text.
  if (start > 0 && *head == "\xFF\xFE") data->insert(0, "\xFF\xFE");
  std::string text = Decode(*data);
  // Added after decoding, so the header is not decoded itself. Its numbers are bytes in the file,
  // not characters of the text.
  if (start > 0) text.insert(0, fmt::format("(last {} of {} bytes)\n", *size - start, *size));
  return text;
}

Answer diagFiles(win::Files& files, const uploadapi::Diagnostic& d, std::string_view drive) {
  auto clean = CleanPath(d.Path, drive);
  if (!clean) return {"", base::Fail(clean.error())};
  auto matches = expand(files, *clean, drive);
  if (!matches) return {"", base::Fail(matches.error())};
  size_t tail = d.Tail < 1 ? kDefaultTail : static_cast<size_t>(std::min<int64_t>(d.Tail, kMaxTail));
  std::string out;
  for (size_t i = 0; i < matches->size(); ++i) {
    const std::string& m = (*matches)[i];
    if (i == kMaxFiles) {
      out += fmt::format("({} more files not shown)\n", matches->size() - kMaxFiles);
      break;
    }
    if (matches->size() > 1) out += fmt::format("===== {}\n", m);
    auto text = readTail(files, m, tail, drive);
    // Filtering each file by itself keeps the "=====" headings and error lines out of the
    // pattern's reach.
    base::Result<std::string> kept = text ? Filter(*text, d.Pattern) : base::Result<std::string>(base::Fail(text.error()));
    if (!kept) {
      out += fmt::format("{}: {}\n", m, kept.error());
      continue;
    }
    out += *kept;
  }
  return {std::move(out), {}};
}

Answer diagList(win::Files& files, const uploadapi::Diagnostic& d, std::string_view drive) {
  auto clean = CleanPath(d.Path, drive);
  if (!clean) return {"", base::Fail(clean.error())};
  auto matches = expand(files, *clean, drive);
  if (!matches) return {"", base::Fail(matches.error())};
  std::string out;
  Walk walk{files, drive, out};
  for (const std::string& m : *matches) {
    if (walk.full()) break;
    // expand has checked at most the containing folder; a match can itself be a link that leads
    // elsewhere.
    base::Status st = allowedReal(files, m, drive);
    base::Result<win::FileInfo> info = st ? files.GetFileInfo(m) : base::Result<win::FileInfo>(base::Fail(st.error()));
    if (!info) {
      out += fmt::format("{}: {}\n", m, info.error());
      continue;
    }
    // Only a lone folder is opened. Several matches get one line each, folders included.
    if (matches->size() == 1 && info->IsDirectory()) {
      if (auto ls = walk.list(m, ""); !ls) return {std::move(out), ls};
      continue;
    }
    listLine(out, *info, m);
    ++walk.count;
  }
  if (walk.full()) out += fmt::format("(stopped at {} entries)\n", kMaxEntries);
  return {std::move(out), {}};
}

namespace {

base::Result<std::vector<std::string>> sortedNames(base::Result<std::vector<std::string>> names) {
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// `depth` is how many levels of subkeys may still be dumped below this key; at 0 they are only
// named. The heading is written after the key opens, so a key that cannot be opened leaves no
// text.
base::Status dumpKey(win::Registry& reg, const std::string& key, int depth, std::string& out) {
  auto h = reg.OpenKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ);
  if (!h) return base::Fail("HKLM\\{}: {}", key, h.error());
  win::KeyHandle owned(&reg, *h);
  out += fmt::format("[HKLM\\{}]\n", key);
  auto values = sortedNames(reg.EnumValues(*h));
  if (!values) return base::Fail("HKLM\\{}: {}", key, values.error());
  for (const std::string& name : *values) {
    out += fmt::format("  {} = {}\n", name.empty() ? "(Default)" : name, regValue(reg, *h, name));
  }
  auto subkeys = sortedNames(reg.EnumKeys(*h));
  if (!subkeys) return base::Fail("HKLM\\{}: {}", key, subkeys.error());
  for (size_t i = 0; i < subkeys->size(); ++i) {
    // The size is tested between subkeys, so the text can pass the limit by one subkey's dump. All
    // subkeys from `i` on then share one line.
    if (depth == 0 || out.size() > kMaxRegistryText) {
      std::string rest;
      for (size_t j = i; j < subkeys->size(); ++j) rest += (j > i ? ", " : "") + (*subkeys)[j];
      out += fmt::format("  subkeys: {}\n", rest);
      break;
    }
    if (auto st = dumpKey(reg, key + "\\" + (*subkeys)[i], depth - 1, out); !st) {
      out += fmt::format("  {}\n", st.error());
    }
  }
  return {};
}

// Joins little-endian byte pairs, so 61 00 becomes 'a'. An odd last byte is dropped.
std::u16string utf16Of(std::span<const std::byte> data) {
  std::u16string w;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    w.push_back(static_cast<char16_t>(std::to_integer<uint16_t>(data[i]) | std::to_integer<uint16_t>(data[i + 1]) << 8));
  }
  return w;
}

}  // namespace

Answer diagRegistry(win::Registry& reg, const uploadapi::Diagnostic& d) {
  auto key = CleanKey(d.Path);
  if (!key) return {"", base::Fail(key.error())};
  std::string out;
  base::Status st = dumpKey(reg, *key, 1, out);
  return {std::move(out), st};
}

// A failure comes back as text in parentheses, so one unreadable value does not end the dump.
std::string regValue(win::Registry& reg, win::Handle key, std::string_view name) {
  auto v = reg.QueryValue(key, name);
  if (!v) return "(" + v.error().Text() + ")";
  // The value is read into a buffer of kValueBuffer bytes; a larger one does not fit.
  if (v->data.size() > kValueBuffer) return "(" + win::Errno(win::ERROR_MORE_DATA).Text() + ")";
  const std::vector<std::byte>& data = v->data;
  // Little-endian, lowest byte first. data[i] is not bounds-checked, so each caller tests the size
  // beforehand.
  auto number = [&](size_t n) -> uint64_t {
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x |= std::to_integer<uint64_t>(data[i]) << (8 * i);
    return x;
  };
  switch (v->type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      return base::Quote(win::RegStringFromData(data));
    case win::REG_DWORD:
      if (data.size() != 4) return "(DWORD value is not 4 bytes long)";
      return fmt::format("{} (0x{:x})", number(4), number(4));
    case win::REG_QWORD:
      if (data.size() != 8) return "(QWORD value is not 8 bytes long)";
      return fmt::format("{} (0x{:x})", number(8), number(8));
    case win::REG_MULTI_SZ: {
      // Each text ends with a zero; the list ends with one more.
      std::u16string w = utf16Of(data);
      // Removes the list's own closing zero. "a", 0, "b c", 0, 0 keeps two zeros and yields two
      // texts; a lone zero leaves nothing and yields "[]".
      if (!w.empty() && w.back() == 0) w.pop_back();
      std::string out = "[";
      size_t from = 0;
      bool first = true;
      for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] != 0) continue;
        if (!first) out += ' ';
        out += base::Quote(base::FromUTF16(std::u16string_view(w).substr(from, i - from)));
        first = false;
        from = i + 1;
      }
      return out + "]";
    }
    default:
      if (data.size() <= kBinaryShown) return "binary: " + base::HexSpaced(data);
      return fmt::format("binary, {} bytes: {} ...", data.size(),
                         base::HexSpaced(std::span(data).first(kBinaryShown)));
  }
}

Answer pnputilList(const base::Context& ctx, win::Host& host, std::vector<std::string> args, base::Duration limit) {
  // The full path means pnputil.exe is not searched for along PATH.
  auto windir = host.system().SystemWindowsDirectory();
  if (!windir) return {"", base::Fail(windir.error())};
  base::Context timed = base::WithTimeout(ctx, limit);
  app::hiddenProcess p = app::hiddenCmd(timed, *windir + "\\System32\\pnputil.exe", std::move(args), host);
  p.spec.merge_stderr = true;
  win::ProcessOutput out;
  base::Status st = p.Run(out);
  // The output is returned whether or not the run succeeded, since it may say why it failed.
  return {Decode(out.out), st};
}

Answer diagnose(const base::Context& ctx, const uploadapi::Diagnostic& d, win::Host& host,
                base::Duration pnputil_time) {
  std::string drive = SystemDrive(host.system().Getenv("SystemDrive").value_or(""));
  Answer a;
  // Returned directly because diagFiles has already applied the pattern.
  if (d.Kind == "file") return diagFiles(host.files(), d, drive);
  if (d.Kind == "list") {
    a = diagList(host.files(), d, drive);
  } else if (d.Kind == "devices") {
    std::vector<std::string> args = {"/enum-devices", "/drivers"};
    if (base::EqualFoldASCII(d.Path, "problem")) args.push_back("/problem");
    a = pnputilList(ctx, host, std::move(args), pnputil_time);
  } else if (d.Kind == "drivers") {
    a = pnputilList(ctx, host, {"/enum-drivers"}, pnputil_time);
  } else if (d.Kind == "registry") {
    a = diagRegistry(host.registry(), d);
  } else {
    return {"", base::Fail("unknown diagnostic {}", base::Quote(d.Kind))};
  }
  // A failed part is passed on unfiltered, so the pattern cannot hide the output that goes with
  // the error.
  if (!a.Err) return a;
  auto kept = Filter(a.Text, d.Pattern);
  if (!kept) return {"", base::Fail(kept.error())};
  return {std::move(*kept), {}};
}

}  // namespace diag
