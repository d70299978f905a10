/*
 * Turns a fixed UTF-16 array into UTF-8, taking the whole array if no zero ends it.
 */
#include "platform/win/desktop.h"

#include <algorithm>

#include "base/text.h"

namespace win {

std::string NotifyText(std::span<const char16_t> units) {
  auto end = std::find(units.begin(), units.end(), u'\0');
  return base::FromUTF16(std::u16string_view(units.data(), static_cast<size_t>(end - units.begin())));
}

}  // namespace win
