// Fuzz target for the configuration reader: arbitrary bytes go through a parser (the first byte
// picks the format), the environment overrides, the decoder and the JSON printout. Any input must
// end in a tree or an error text; a crash, a sanitizer report or a broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/app/config/decode.h"
#include "service/config/convert.h"
#include "service/config/decode.h"
#include "service/config/parse.h"
#include "service/json/json.h"

namespace {

constexpr std::string_view kTypes[] = {"json", "toml", "yaml",   "properties",
                                       "env",  "ini",  "dotenv", "hcl"};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace svc::config;
  using app::config::Config;
  if (size == 0) return 0;
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The scalar conversions see the raw text too.
  (void)ParseDuration(text);
  (void)ParseInt(text, 32);
  (void)ParseUint(text, 16);

  svc::errors::Result<Table> parsed = Parse(type, text);
  if (!parsed) {
    Check(!parsed.error()->Error().empty());
    return 0;
  }
  // Every leaf is overridden by a value derived from its name, to reach the text conversions.
  ApplyEnv(*parsed, [](const std::string& name) -> std::optional<std::string> {
    if (name.size() % 3 == 0) return std::nullopt;
    if (name.size() % 3 == 1) return "";
    return name.substr(name.size() / 2);
  });
  Config config;
  const svc::errors::Error error = app::config::Decode(*parsed, config);
  if (error != nullptr) Check(!error->Error().empty());

  config.PrintConfig = true;
  std::ostringstream printed;
  app::config::PrintWithJSON(config, printed);
  Check(!printed.str().empty() && printed.str().back() == '\n');
  return 0;
}
