#include "service/web/middleware/stack.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "service/base/errors/symbolize.h"
#include "service/base/text/ascii.h"

namespace svc::middleware {
namespace {

// The frames are return addresses; the call that made each of them is one byte earlier (the
// return address of a call to a noreturn function may already lie in the next function).
const void* CallSite(void* return_address) { return static_cast<const char*>(return_address) - 1; }

bool Opens(char ch) { return ch == '(' || ch == '<' || ch == '{' || ch == '['; }
bool Closes(char ch) { return ch == ')' || ch == '>' || ch == '}' || ch == ']'; }

// Per character of a demangled name: the number of brackets open before it, and whether it
// belongs to an operator's name ("()" of "operator()", "<<" of "operator<<", " bool" of
// "operator bool"), whose brackets and blanks neither nest nor separate.
struct Layout {
  std::vector<int> depth;
  std::vector<bool> in_operator;
};

std::size_t OperatorNameLength(std::string_view rest) {
  if (rest.substr(0, 2) == "()" || rest.substr(0, 2) == "[]") return 2;
  if (!rest.empty() && rest[0] == ' ') {  // conversion, new, delete: " word"
    std::size_t n = 1;
    while (n < rest.size() && !Opens(rest[n]) && rest[n] != ' ') ++n;
    return n;
  }
  std::size_t n = 0;
  while (n < rest.size() &&
         std::string_view("<>=!+-*/%^&|~,").find(rest[n]) != std::string_view::npos) {
    ++n;
  }
  return n;
}

Layout Analyse(std::string_view s) {
  Layout layout{std::vector<int>(s.size(), 0), std::vector<bool>(s.size(), false)};
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts_word = i == 0 || s[i - 1] == ':' || s[i - 1] == ' ';
    if (starts_word && s.substr(i, 8) == "operator") {
      const std::size_t end = i + 8 + OperatorNameLength(s.substr(i + 8));
      for (; i < end; ++i) {
        layout.depth[i] = depth;
        layout.in_operator[i] = true;
      }
      --i;
      continue;
    }
    if (Closes(s[i]) && depth > 0) --depth;
    layout.depth[i] = depth;
    if (Opens(s[i])) ++depth;
  }
  return layout;
}

bool At(const Layout& layout, std::size_t i) {
  return layout.depth[i] == 0 && !layout.in_operator[i];
}

// s without its bracketed parts "<...>" and "(...)" at depth 0.
std::string DropArguments(std::string_view s) {
  const Layout layout = Analyse(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (At(layout, i) && (s[i] == '<' || s[i] == '(')) {
      std::size_t close = i + 1;
      while (close < s.size() && !(At(layout, close) && Closes(s[close]))) ++close;
      i = close;
      continue;
    }
    out += s[i];
  }
  return out;
}

// One scope part, shortened; empty for a part that names an anonymous namespace.
std::string ShortPart(std::string_view part) {
  if (part == "(anonymous namespace)") return "";
  if (part.substr(0, 7) == "{lambda" && part.back() == '}') {
    const std::size_t hash = part.rfind('#');
    return hash == std::string_view::npos ? "{lambda}" : "{lambda" + std::string(part.substr(hash));
  }
  return DropArguments(part);
}

bool StripSuffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  s.erase(s.size() - suffix.size());
  return true;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::string ShortFunctionName(std::string_view demangled) {
  std::string s(text::TrimSpace(demangled));
  // Clone suffixes ("[clone .cold]", "[clone .actor]") and qualifiers of member functions.
  for (std::size_t clone;
       !s.empty() && s.back() == ']' && (clone = s.rfind(" [clone ")) != std::string::npos;) {
    s.erase(clone);
  }
  while (StripSuffix(s, " const") || StripSuffix(s, " volatile") || StripSuffix(s, " &&") ||
         StripSuffix(s, " &") || StripSuffix(s, " noexcept")) {
  }
  // The parameter list: from the "(" that matches the final ")".
  if (!s.empty() && s.back() == ')') {
    int open = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++open;
      if (s[i] == '(' && --open == 0) {
        s.erase(i);
        break;
      }
    }
  }
  // The return type: everything up to the last blank outside brackets.
  Layout layout = Analyse(s);
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == ' ' && At(layout, i)) {
      s.erase(0, i + 1);
      layout = Analyse(s);
      break;
    }
  }
  // Scope parts.
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == ':' && s[i + 1] == ':' && At(layout, i)) {
      parts.push_back(ShortPart(std::string_view(s).substr(from, i - from)));
      from = i + 2;
      ++i;
    }
  }
  parts.push_back(ShortPart(std::string_view(s).substr(from)));
  std::erase(parts, std::string());
  // A lambda's call operator is named by the lambda.
  if (parts.size() >= 2 && parts.back() == "operator()" &&
      parts[parts.size() - 2].substr(0, 7) == "{lambda") {
    parts.pop_back();
  }
  if (parts.empty()) return std::string(dunno);
  if (parts.size() == 1) return parts.back();
  return parts[parts.size() - 2] + "::" + parts.back();
}

std::string function(std::uintptr_t pc) {
  const std::string name = errors::Symbolize(reinterpret_cast<const void*>(pc)).function;
  if (name.empty()) return std::string(dunno);
  return ShortFunctionName(name);
}

std::string source(const std::vector<std::string>& lines, int n) {
  if (n < 1 || static_cast<std::size_t>(n) > lines.size()) return std::string(dunno);
  return std::string(text::TrimSpace(lines[static_cast<std::size_t>(n) - 1]));
}

std::string stack(const std::vector<void*>& frames, const ReadFileFunc& read_file) {
  std::string out;
  std::vector<std::string> lines;
  std::string last_file;
  bool have_file = false;
  for (void* frame_address : frames) {
    const errors::CodeLocation at = errors::Symbolize(CallSite(frame_address));
    std::string file = at.file;
    const auto line = static_cast<std::size_t>(at.line);
    const bool known = !file.empty();
    if (!known) file = dunno;

    char head[64];
    std::snprintf(head, sizeof head, ":%zu (0x%zx)\n", line,
                  static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(frame_address)));
    out += file;
    out += head;

    if (!known) continue;
    if (!have_file || file != last_file) {
      std::optional<std::string> content = read_file(file);
      if (!content.has_value()) continue;
      lines.clear();
      std::size_t from = 0;
      for (std::size_t at; (at = content->find('\n', from)) != std::string::npos; from = at + 1) {
        lines.emplace_back(*content, from, at - from);
      }
      lines.emplace_back(*content, from, std::string::npos);
      last_file = file;
      have_file = true;
    }
    out += '\t';
    out += at.function.empty() ? std::string(dunno) : ShortFunctionName(at.function);
    out += ": ";
    out += source(lines, static_cast<int>(line));
    out += '\n';
  }
  return out;
}

}  // namespace svc::middleware
