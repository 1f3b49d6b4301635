#include "notifier/base/secret_memory.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>

namespace notifier {

void keepMemoryFromCoreDumps() {
  // Both, since each covers what the other may not: a core_pattern that pipes to a helper ignores
  // the core limit, and a kernel told to dump every process (suid_dumpable=2) still dumps one
  // that is not dumpable, as root's only.
  static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  static_cast<void>(::setrlimit(RLIMIT_CORE, &none));
}

void wipe(std::string& text) {
  // Up to the capacity, through the string's own size: bytes past its end may still hold a
  // longer value it held before.
  text.resize(text.capacity());
  wipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

void wipe(std::span<char> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void eraseFrontWiped(std::string& text, std::size_t count) {
  count = std::min(count, text.size());
  const std::size_t kept = text.size() - count;
  wipe(std::span<char>(text.data(), count));
  std::copy(text.begin() + static_cast<std::ptrdiff_t>(count), text.end(), text.begin());
  wipe(std::span<char>(text.data() + kept, count));
  text.resize(kept);
}

}  // namespace notifier
