// One-line texts for log files: a message that holds a line break, a control character or a
// character that reorders text on screen (bidirectional controls, separators, byte-order mark)
// is rebuilt with escapes, so one message is always one honest line.
#pragma once

#include <string>
#include <string_view>

namespace oneline {

// The text unchanged when it holds no unsafe character (malformed UTF-8 included); otherwise
// rebuilt: line feed, carriage return and tab as \n, \r and \t, every other unsafe character
// as \uXXXX (lower-case hexadecimal, at least four digits), malformed bytes as U+FFFD.
std::string Of(std::string_view s);

}  // namespace oneline
