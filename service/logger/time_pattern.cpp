#include "service/logger/time_pattern.h"

#include <cstring>

namespace svc::logger {
namespace {

// The conversions a pattern may use; each expands as the C library's strftime does in the "C"
// locale, except %v (day-month-year, " 5-Mar-2024"), which the C library lacks.
constexpr std::string_view kConversions = "AaBbCcDdeFGgHhIjklMmnpRrSTtUuVvWwXxYyZz%";
// Conversions that expand to the same text at any time.
constexpr std::string_view kConstantConversions = "nt%";

std::string Expand(char conversion, const std::tm& when) {
  char format[3] = {'%', conversion, '\0'};
  const char* strftime_format = format;
  if (conversion == 'v') strftime_format = "%e-%b-%Y";
  char text[128];
  const std::size_t length = std::strftime(text, sizeof text, strftime_format, &when);
  return std::string(text, length);  // an empty expansion (strftime gives 0) stays empty
}

void AppendGlobLiteral(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
}

}  // namespace

errors::Error TimePattern::Compile(std::string_view pattern, TimePattern& out) {
  TimePattern compiled;
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {
      return errors::Plain("invalid strftime pattern: the pattern \"" + std::string(pattern) +
                           "\" ends with a lone %");
    }
    const char conversion = pattern[++i];
    if (kConversions.find(conversion) == std::string_view::npos) {
      return errors::Plain("invalid strftime pattern: unknown conversion %" +
                           std::string(1, conversion) + " in \"" + std::string(pattern) + "\"");
    }
    if (!literal.empty()) compiled.pieces_.push_back({false, std::move(literal)});
    literal.clear();
    compiled.pieces_.push_back({true, std::string(1, conversion)});
  }
  if (!literal.empty()) compiled.pieces_.push_back({false, std::move(literal)});
  out = std::move(compiled);
  return nullptr;
}

std::string TimePattern::Format(const std::tm& when) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    out += piece.conversion ? Expand(piece.text[0], when) : piece.text;
  }
  return out;
}

std::string TimePattern::Glob() const {
  std::string out;
  bool wildcard_last = false;  // avoids "**", which matches the same as "*"
  for (const Piece& piece : pieces_) {
    const char conversion = piece.conversion ? piece.text[0] : '\0';
    if (!piece.conversion) {
      AppendGlobLiteral(out, piece.text);
      wildcard_last = false;
    } else if (kConstantConversions.find(conversion) != std::string_view::npos) {
      AppendGlobLiteral(out, Expand(conversion, std::tm{}));
      wildcard_last = false;
    } else if (conversion == 'D' || conversion == 'x') {  // mm/dd/yy spans directories
      out += wildcard_last ? "/*/*" : "*/*/*";
      wildcard_last = true;
    } else if (!wildcard_last) {
      out += '*';
      wildcard_last = true;
    }
  }
  return out;
}

}  // namespace svc::logger
