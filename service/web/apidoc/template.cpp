/*
 * Expands a template in one left-to-right pass: text between places is copied as it is, and each
 * place is swapped for its value. Only the input is searched, so a delimiter inside an inserted
 * value is not expanded again.
 */
#include "service/web/apidoc/template.h"

#include "service/base/errors/error.h"
#include "service/base/text/ascii.h"

namespace svc::apidoc {
errors::Result<std::string> FillTemplate(std::string_view text, std::string_view left_delim,
                                         std::string_view right_delim,
                                         const TemplateValues& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t open = text.find(left_delim); open != std::string_view::npos;
       open = text.find(left_delim, at)) {
    out.append(text.substr(at, open - at));
    const std::size_t inside = open + left_delim.size();
    const std::size_t close = text.find(right_delim, inside);
    if (close == std::string_view::npos) {
      return errors::Plain("template: unclosed place at offset " + std::to_string(open));
    }
    const std::string_view place = text::TrimBlanks(text.substr(inside, close - inside));
    // A name without the leading dot takes the same path as one missing from the map: "{{Title}}"
    // fails even when Title has a value.
    auto value = place.starts_with('.') ? values.find(place.substr(1)) : values.end();
    if (value == values.end()) {
      return errors::Plain("template: unknown place \"" + std::string(place) + "\"");
    }
    out.append(value->second);
    at = close + right_delim.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace svc::apidoc
