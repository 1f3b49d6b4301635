#include "notifier/base/command_line_copy.h"

#include <cstring>
#include <span>

#include "notifier/base/secret_memory.h"

namespace notifier {

CommandLineCopy::CommandLineCopy(int argc, char** argv, int secret) {
  arguments_.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i]);
  // Made once every copy is in place: no later growth moves the strings under the pointers.
  for (const std::string& argument : arguments_) pointers_.push_back(argument.c_str());
  pointers_.push_back(nullptr);
  if (secret >= 0 && secret < argc) wipe(std::span<char>(argv[secret], std::strlen(argv[secret])));
}

CommandLineCopy::~CommandLineCopy() {
  for (std::string& argument : arguments_) wipe(argument);
}

}  // namespace notifier
