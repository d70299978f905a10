#include "internal/app/regflush.h"

#include <array>

#include <fmt/format.h>

#include "platform/win/host.h"

namespace app {

base::Status regFlush(win::Registry& reg, win::Handle root, std::string_view path) {
  auto h = reg.OpenKey(root, path, win::KEY_QUERY_VALUE);
  if (!h) return base::Fail(h.error());
  win::KeyHandle key(&reg, *h);
  return reg.FlushKey(key.get());
}

void flushRegistry(const std::function<void(const std::string&)>& logf, win::Registry& reg) {
  // BCD00000000 exists only on some systems; its failure is not worth a line.
  constexpr std::array<std::string_view, 5> kHives = {"SYSTEM", "SOFTWARE", "SAM", "SECURITY", "BCD00000000"};
  int flushed = 0;
  for (std::string_view hive : kHives) {
    if (auto st = regFlush(reg, win::HKEY_LOCAL_MACHINE, hive); st) {
      ++flushed;
    } else if (hive != "BCD00000000") {
      logf(fmt::format("flushing the registry (HKLM\\{}): {}", hive, st.error()));
    }
  }
  if (auto users = reg.OpenKey(win::HKEY_USERS, "", win::KEY_ENUMERATE_SUB_KEYS); users) {
    win::KeyHandle key(&reg, *users);
    if (auto names = reg.EnumKeys(key.get()); names) {
      for (const auto& name : *names) {
        if (regFlush(reg, win::HKEY_USERS, name)) ++flushed;
      }
    }
  }
  logf(fmt::format("registry written to disk ({} hives)", flushed));
}

}  // namespace app
