// An environment for one test: settings are looked up in a map instead of the process's own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "notifier/settings.h"

using Environment = std::map<std::string, std::string>;

// Looks variables up in a copy of `environment`; a name it lacks is unset.
inline notifier::EnvironmentLookup lookupIn(const Environment& environment) {
  return [environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}
