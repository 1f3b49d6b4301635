// UTF-8 as WeChat and JSON want it: well formed, with whatever is not replaced character by
// character, never dropped.
#pragma once

#include <string>
#include <string_view>

namespace notifier {

// Returns `bytes` with every byte that belongs to no well-formed UTF-8 sequence replaced by
// U+FFFD, one replacement per byte: also each byte of a sequence cut short, an overlong form, a
// surrogate or a code point above U+10FFFF. Well-formed sequences are kept as they are.
std::string replaceInvalidUtf8(std::string_view bytes);

}  // namespace notifier
