// Computer names for a PC restored onto another machine: one made from the machine's serial
// number when that says something, otherwise a random one. Names are "PC-" and at most 12
// letters and digits, so at most 15 characters (the NetBIOS limit).
#pragma once

#include <string>
#include <string_view>

namespace pcname {

// The characters of a random name: capitals and digits without I, O, 0 and 1.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// "PC-" and the last 12 letters and digits of the serial, in capitals; "" when the serial says
// nothing (empty, a firmware maker's placeholder, fewer than 4 letters and digits, or one
// character repeated).
std::string FromSerial(std::string_view serial);

// "PC-" and 8 characters of kAlphabet from the system's cryptographic random source.
std::string Random();

// FromSerial, or Random when that gives "".
std::string For(std::string_view serial);

}  // namespace pcname
