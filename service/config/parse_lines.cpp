// The line-oriented formats: dotenv, properties and INI (rules in parse.h).
#include <string>
#include <vector>

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"
#include "service/base/text/utf8.h"
#include "service/config/parse.h"

namespace svc::config {
namespace {

// Lines never hold a line feed, so ASCII white space is what the formats call blanks here.
using text::IsSpaceAscii;
using text::TrimLeftSpace;
using text::TrimRightSpace;
using text::TrimSpace;

// The lines are views into `text` and must not outlive it. Empty lines are kept, so index + 1 is
// the line number; a final line feed adds no extra line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a line feed `end` is npos, and end + 1 would wrap to 0 and repeat this line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string AtLine(std::size_t number, std::string_view message) {
  return "line " + std::to_string(number) + ": " + std::string(message);
}

// Stores key = value; the error text on failure.
std::string Store(Table& tree, std::size_t line, std::string_view key, std::string value) {
  // An empty string means success; callers test for that and put a non-empty one into their error
  // unchanged, line number included.
  switch (SetDotted(tree, key, Value{std::move(value)})) {
    case SetResult::kOk:
      return "";
    case SetResult::kConflict:
      return AtLine(line, format::Format("key {} needs a value and a table at the same place",
                                         format::Quote(key)));
    case SetResult::kTooDeep:
      return AtLine(line, format::Format("key {} is nested deeper than {} levels",
                                         format::Quote(key), kMaxDepth));
  }
  return AtLine(line, "cannot store key");
}

// The text of an unquoted value: up to a comment mark that follows a blank, trailing blanks cut.
std::string_view CutInlineComment(std::string_view value, std::string_view marks) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A mark at index 0 counts as following a blank because callers have trimmed the value: KEY= #
    // note gives an empty value. "a#b" stays whole, "a #b" becomes "a".
    if (marks.find(value[i]) != std::string_view::npos && (i == 0 || IsSpaceAscii(value[i - 1]))) {
      return TrimRightSpace(value.substr(0, i));
    }
  }
  return TrimRightSpace(value);
}

// ---- dotenv ----

// A quoted dotenv value starting at s[0] (the quote). On success `rest` is what follows it.
bool ReadQuoted(std::string_view s, std::string& value, std::string_view& rest) {
  // Needs a non-empty `s`. Only this one line is seen, so a quoted value cannot span lines.
  const char quote = s[0];
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == quote) {
      rest = s.substr(i + 1);
      return true;
    }
    // Escapes exist only in double quotes; in single quotes a backslash is plain text and cannot
    // protect a quote.
    if (quote == '"' && c == '\\' && i + 1 < s.size()) {
      // Stepping over the escaped character here keeps \" from closing the value.
      const char next = s[++i];
      switch (next) {
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case '"':
        case '\\':
          value += next;
          break;
        default:
          // An unknown escape keeps its backslash: \d stays \d.
          value += '\\';
          value += next;
      }
      continue;
    }
    value += c;
  }
  return false;
}

// ---- properties ----

// Joins physical lines whose last backslash is not itself escaped.
struct LogicalLine {
  // The first physical line, counted from 1; errors in a continued line are reported there.
  std::size_t number;
  std::string text;
};

std::vector<LogicalLine> PropertiesLines(std::string_view text) {
  std::vector<LogicalLine> out;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = TrimLeftSpace(lines[i]);
    // Only the start of a logical line is tested, so a continuation line that begins with "#" is
    // text, not a comment.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    LogicalLine logical{i + 1, ""};
    for (;;) {
      // An odd number of trailing backslashes means the last one is unescaped and continues the
      // line. Two are an escaped backslash and end it; three are an escaped one plus a
      // continuation.
      std::size_t backslashes = 0;
      while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 0 || i + 1 >= lines.size()) {
        if (backslashes % 2 == 1) line.remove_suffix(1);  // a continuation at the end of the file
        logical.text += line;
        break;
      }
      line.remove_suffix(1);
      logical.text += line;
      // Leading blanks of the next line are dropped: "a=b\" followed by "  c" reads as "a=bc".
      // Advancing `i` here also keeps the outer loop from reading that line again.
      line = TrimLeftSpace(lines[++i]);
    }
    out.push_back(std::move(logical));
  }
  return out;
}

// Appends the unescaped form of s[i..] up to (not including) a stop character; returns the index
// of the stop character (or s.size()), or npos after setting `error` for a bad escape.
std::size_t Unescape(std::string_view s, std::size_t i, std::string_view stops, std::string& out,
                     std::string& error) {
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // An escaped stop character never gets here, as the escape branch consumes it: a\=b read as a
    // key gives "a=b".
    if (stops.find(c) != std::string_view::npos) return i;
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const char next = s[++i];
    switch (next) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        char32_t code = 0;
        if (i + 4 >= s.size()) {  // needs s[i+1] .. s[i+4]
          error = "malformed \\uXXXX escape";
          return std::string_view::npos;
        }
        for (std::size_t k = 1; k <= 4; ++k) {
          const char h = s[i + k];
          // Each hex digit adds four bits: 0041 builds up to 0x41, the letter A.
          code <<= 4;
          if (h >= '0' && h <= '9') {
            code |= static_cast<char32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            code |= static_cast<char32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            code |= static_cast<char32_t>(h - 'A' + 10);
          } else {
            error = "malformed \\uXXXX escape";
            return std::string_view::npos;
          }
        }
        // Leaves `i` on the last digit; the loop's own step moves past it.
        i += 4;
        // Surrogates cannot stand alone in UTF-8: a lone one becomes U+FFFD.
        text::AppendRune(out, code);
        break;
      }
      default:
        // Any other escape loses its backslash, unlike in dotenv: "\:" gives ":".
        out += next;
    }
  }
  return s.size();
}

// Stops at the first bad line and returns its error; no partial tree comes back.
errors::Result<Table> ParseDotenvLines(std::string_view text) {
  Table tree;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t number = n + 1;
    std::string_view line = TrimLeftSpace(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    // The blank is required so that keys such as "exported" or "export" itself (export=1) stay
    // whole.
    if (line.starts_with("export") && line.size() > 6 && IsSpaceAscii(line[6])) {
      line = TrimLeftSpace(line.substr(6));
    }
    // Split at the first "=", so the value may hold more of them: A=b=c sets A to "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return errors::Plain(AtLine(number, "expected KEY=VALUE"));
    }
    const std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t\f\v") != std::string_view::npos) {
      return errors::Plain(AtLine(number, "invalid key " + format::Quote(key)));
    }
    const std::string_view raw = TrimLeftSpace(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      std::string_view rest;
      if (!ReadQuoted(raw, value, rest)) {
        return errors::Plain(AtLine(number, "unterminated quoted value"));
      }
      rest = TrimLeftSpace(rest);
      // After a closing quote a comment needs no blank before its "#", unlike after an unquoted
      // value.
      if (!rest.empty() && rest[0] != '#') {
        return errors::Plain(AtLine(number, "unexpected text after the quoted value"));
      }
    } else {
      value = CutInlineComment(raw, "#");
    }
    if (std::string error = Store(tree, number, key, std::move(value)); !error.empty()) {
      return errors::Plain(std::move(error));
    }
  }
  return tree;
}

errors::Result<Table> ParsePropertiesLines(std::string_view text) {
  Table tree;
  for (const LogicalLine& line : PropertiesLines(text)) {
    const std::string_view s = line.text;
    std::string key;
    std::string value;
    std::string error;
    // The key ends at the first unescaped "=", ":" or blank; leading blanks were already cut by
    // PropertiesLines.
    std::size_t i = Unescape(s, 0, "=: \t\f", key, error);
    if (i != std::string_view::npos) {
      while (i < s.size() && IsSpaceAscii(s[i])) ++i;
      // At most one separator is skipped, and none is needed: "a b" sets a to "b", while "a == b"
      // sets it to "= b".
      if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
      while (i < s.size() && IsSpaceAscii(s[i])) ++i;
      // With no stop characters this runs to the end of the line, so trailing blanks stay in the
      // value.
      i = Unescape(s, i, "", value, error);
    }
    // Catches a bad escape in the key as well as in the value, since both leave `i` at npos.
    if (i == std::string_view::npos) {
      return errors::Plain(AtLine(line.number, error));
    }
    if (std::string stored = Store(tree, line.number, key, std::move(value)); !stored.empty()) {
      return errors::Plain(std::move(stored));
    }
  }
  return tree;
}

// `section` carries over from line to line and prefixes every key until the next header; it starts
// empty, which is the top level.
errors::Result<Table> ParseINILines(std::string_view text) {
  Table tree;
  std::string section;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t number = n + 1;
    const std::string_view line = TrimSpace(lines[n]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const std::size_t end = line.find(']');
      if (end == std::string_view::npos) {
        return errors::Plain(AtLine(number, "unterminated section header"));
      }
      const std::string_view after = TrimLeftSpace(line.substr(end + 1));
      if (!after.empty() && after[0] != ';' && after[0] != '#') {
        return errors::Plain(AtLine(number, "unexpected text after the section header"));
      }
      const std::string_view name = TrimSpace(line.substr(1, end - 1));
      if (name.empty()) {
        return errors::Plain(AtLine(number, "empty section name"));
      }
      // Only the exact spelling DEFAULT returns to the top level; "[default]" is an ordinary
      // section.
      section = name == "DEFAULT" ? "" : std::string(name);
      continue;
    }
    // Whichever of the two comes first splits the line: "url: a=b" has the key "url" and the value
    // "a=b".
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      return errors::Plain(AtLine(number, "expected key = value"));
    }
    const std::string_view key = TrimSpace(line.substr(0, separator));
    if (key.empty()) {
      return errors::Plain(AtLine(number, "empty key"));
    }
    std::string_view raw = TrimSpace(line.substr(separator + 1));
    std::string value;
    // The size test keeps a lone quote from counting as both opening and closing one. The inside
    // is taken literally, without escapes or comment cutting.
    if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0]) {
      value = raw.substr(1, raw.size() - 2);
    } else {
      value = CutInlineComment(raw, ";#");
    }
    // Section and key form one dotted path, so port under [http] is stored at "http.port", and
    // dots in the key itself nest further.
    const std::string path = section.empty() ? std::string(key) : section + "." + std::string(key);
    if (std::string error = Store(tree, number, path, std::move(value)); !error.empty()) {
      return errors::Plain(std::move(error));
    }
  }
  return tree;
}

}  // namespace

errors::Result<Table> ParseDotenv(std::string_view text) { return ParseDotenvLines(text); }

errors::Result<Table> ParseProperties(std::string_view text) { return ParsePropertiesLines(text); }

errors::Result<Table> ParseINI(std::string_view text) { return ParseINILines(text); }

}  // namespace svc::config
