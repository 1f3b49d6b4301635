// The process environment, where every setting comes from, behind one seam so that tests hand in
// their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace notifier {

// Looks a variable up; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Looks variables up in this process's environment.
std::optional<std::string> processEnvironment(const char* name);

}  // namespace notifier
