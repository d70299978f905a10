// win::Desktop on Win32.
#include "platform/win32/win32.h"

#undef MessageBox

namespace win32 {
namespace {

// user32.dll is bound by name on first use, so that the service never loads it.
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

MessageBoxWFn messageBoxW() {
  static MessageBoxWFn fn = [] {
    HMODULE user32 = LoadSystemLibrary(L"user32.dll");
    return user32 ? reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW"))) : nullptr;
  }();
  return fn;
}

class Win32Desktop : public win::Desktop {
 public:
  int MessageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags) override {
    MessageBoxWFn fn = messageBoxW();
    if (fn == nullptr) return 0;
    std::wstring t = Wide(text), c = Wide(title);
    return fn(reinterpret_cast<HWND>(static_cast<uintptr_t>(owner)), t.c_str(), c.c_str(), flags);
  }
};

}  // namespace

std::unique_ptr<win::Desktop> NewDesktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace win32
