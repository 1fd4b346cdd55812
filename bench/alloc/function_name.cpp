/*
 * Shortens a demangled name in three steps: fixed noise is cut out, the rest is copied without
 * what stands inside angle brackets or braces, and a leading return type is dropped. The service
 * test works on the result, since it looks for the namespace at the very start.
 */
#include "bench/alloc/function_name.h"

#include <string_view>

namespace bench::alloc {
namespace {

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string ShortName(const std::string& name) {
  std::string text = name;
  for (std::string_view noise : {"(anonymous namespace)::", "[abi:cxx11]"}) {
    for (std::size_t at; (at = text.find(noise)) != std::string::npos;) {
      text.erase(at, noise.size());
    }
  }
  std::string out;
  int angle = 0;
  int brace = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '{') {
      // Only the outermost brace outside template arguments leaves a mark, so
      // "f()::{lambda(int)#1}" would contribute one "{lambda}" if the copy got that far.
      if (brace++ == 0 && angle == 0) out += "{lambda}";
      continue;
    }
    if (ch == '}' && brace > 0) {
      --brace;
      continue;
    }
    if (brace > 0) continue;
    if (ch == '<') {
      if (angle++ == 0) out += "<>";
      continue;
    }
    if (ch == '>' && angle > 0) {
      --angle;
      continue;
    }
    if (angle > 0) continue;
    if (ch == '(') {
      if (!EndsWith(out, "operator")) break;  // the parameter list
      out += "()";
      // Skips the closing parenthesis of "operator()", so that the next "(" starts the parameter
      // list.
      ++i;
      continue;
    }
    out += ch;
  }
  // A return type stands before the name, separated by a space ("operator new" has one too).
  std::size_t space = out.rfind(' ');
  if (space != std::string::npos && EndsWith(out.substr(0, space), "operator")) {
    // 9 is the length of "operator " with its space. In "void* operator new" the last space is at
    // 14, so the search resumes at 5 and finds the one after "void*". In plain "operator new" it
    // is at 8, and nothing is cut.
    space = space >= 9 ? out.rfind(' ', space - 9) : std::string::npos;
  }
  if (space != std::string::npos) out.erase(0, space + 1);
  return out;
}

bool IsServiceFunction(const std::string& short_name) {
  return short_name.rfind("svc::", 0) == 0 || short_name.rfind("app::", 0) == 0;
}

}  // namespace bench::alloc
