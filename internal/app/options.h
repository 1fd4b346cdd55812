// Start-up options of the service and their setters, applied in order by Init.
#pragma once

#include <functional>
#include <string>

namespace app {

struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // version shown in the start line
};

using Option = std::function<void(options&)>;

[[nodiscard]] Option SetConfigFile(std::string path);
[[nodiscard]] Option SetVersion(std::string version);

}  // namespace app
