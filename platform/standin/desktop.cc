// win::Desktop of the stand-in. A message box has nobody to answer it: its title and text go to
// standard error, it answers its default button, and it is recorded as one JSON line in
// "desktop.log" of the host folder so that tests can see what was shown.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/standin/parts.h"

namespace standin {

namespace {

// The button a message box of these flags answers when Enter is pressed.
int DefaultButton(uint32_t flags) {
  static constexpr int kButtons[][3] = {
      {win::IDOK, 0, 0},           // MB_OK
      {win::IDOK, win::IDCANCEL, 0},  // MB_OKCANCEL
      {3, 4, 5},                   // MB_ABORTRETRYIGNORE
      {win::IDYES, win::IDNO, win::IDCANCEL},  // MB_YESNOCANCEL
      {win::IDYES, win::IDNO, 0},  // MB_YESNO
      {4, win::IDCANCEL, 0},       // MB_RETRYCANCEL
      {win::IDCANCEL, 10, 11},     // MB_CANCELTRYCONTINUE
  };
  uint32_t type = flags & 0xF;
  uint32_t def = (flags >> 8) & 0xF;
  if (type >= std::size(kButtons)) return win::IDOK;
  int b = def < 3 ? kButtons[type][def] : 0;
  return b != 0 ? b : kButtons[type][0];
}

class StandinDesktop : public win::Desktop {
 public:
  explicit StandinDesktop(Host& host) : host_(host) {}

  int MessageBox(win::Window owner, std::string_view text, std::string_view title, uint32_t flags) override {
    int answer = DefaultButton(flags);
    std::string shown = std::string(title) + ": " + std::string(text) + "\n";
    (void)!::write(2, shown.data(), shown.size());
    if (!host_.folder().empty()) {
      base::Json rec = {{"messageBox", std::string(text)}, {"title", std::string(title)},
                        {"flags", flags},                  {"owner", owner},
                        {"answer", answer}};
      std::string line = base::DumpJSON(rec) + "\n";
      int fd = ::open((host_.folder() + "/desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
    return answer;
  }

 private:
  Host& host_;
};

}  // namespace

std::unique_ptr<win::Desktop> NewDesktop(Host& host) { return std::make_unique<StandinDesktop>(host); }

}  // namespace standin
