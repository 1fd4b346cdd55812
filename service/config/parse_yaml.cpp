// YAML through yaml-cpp, with plain scalars resolved by the YAML 1.2 core schema (null, true /
// false, integers in decimal, 0o and 0x, floats, .inf and .nan); quoted scalars stay text.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "service/base/text/ascii.h"
#include "service/config/parse.h"

namespace svc::config {
namespace {

// False for an empty string, so a lone "-" or "+" is not taken for a number once its sign is cut
// off.
bool IsDecimalDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Base 8 is checked as octal; any other base is treated as hexadecimal.
bool IsDigitsOfBase(std::string_view s, int base) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok =
        base == 8 ? (c >= '0' && c <= '7')
                  : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // Counts digits on both sides of the point, so "1." and ".5" pass while "." and "-." fail below.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // An exponent mark needs something after it: "1e" and "1e+" are not floats.
    if (i >= s.size()) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  // Trailing characters make it text, as in "1.5x" or "1.2.3".
  return i == s.size();
}

// An integer that does not fit 64 bits becomes a float, as the core schema's resolvers do.
Value IntegerValue(std::string_view literal, std::string_view digits, int base, bool negative) {
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : digits) {
    const unsigned d = (c >= '0' && c <= '9') ? static_cast<unsigned>(c - '0')
                       : (c >= 'a')           ? static_cast<unsigned>(c - 'a' + 10)
                                              : static_cast<unsigned>(c - 'A' + 10);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10, after
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a digit 6
    // overflows.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      break;
    }
    magnitude = magnitude * base + d;
  }
  if (!overflow) {
    if (!negative) {
      // Signed is preferred, so the unsigned alternative appears only above 9223372036854775807.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        return Value{static_cast<std::int64_t>(magnitude)};
      }
      return Value{magnitude};
    }
    // Negating in unsigned arithmetic also covers the lowest value: a magnitude of 2^63 converts
    // to INT64_MIN, which has no positive signed counterpart.
    if (magnitude <= std::uint64_t{1} << 63) return Value{static_cast<std::int64_t>(0 - magnitude)};
  }
  // Reached by a magnitude beyond 64 bits or a negative below INT64_MIN. Only decimals become
  // floats; an oversized 0o or 0x literal stays text.
  if (base == 10) return Value{std::strtod(std::string(literal).c_str(), nullptr)};
  return Value{std::string(literal)};
}

// Tries the narrow forms first and falls back to text. The empty check also guards the reads of
// v[0] further down.
Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value{};
  if (s == "true" || s == "True" || s == "TRUE") return Value{true};
  if (s == "false" || s == "False" || s == "FALSE") return Value{false};
  std::string_view v = s;
  // Prefixed forms take no sign, so "-0x1F" matches nothing here or below and stays text.
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && IsDigitsOfBase(v.substr(2), 8)) {
    return IntegerValue(v, v.substr(2), 8, false);
  }
  if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && IsDigitsOfBase(v.substr(2), 16)) {
    return IntegerValue(v, v.substr(2), 16, false);
  }
  const bool negative = v[0] == '-';
  const std::string_view unsigned_part = (v[0] == '-' || v[0] == '+') ? v.substr(1) : v;
  // Must come before the float test, which accepts plain digits too and would turn 12 into 12.0.
  // Leading zeros don't mean octal: 010 is 10.
  if (IsDecimalDigits(unsigned_part)) return IntegerValue(v, unsigned_part, 10, negative);
  if (IsCoreFloat(v)) return Value{std::strtod(s.c_str(), nullptr)};
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return Value{negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity()};
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return Value{std::numeric_limits<double>::quiet_NaN()};
  }
  return Value{s};
}

// Holds the value count and first error of one conversion, so each document needs a fresh
// instance.
class Converter {
 public:
  std::string error;

  bool Convert(const YAML::Node& node, int depth, Value& out) {
    // Counts every node visited, containers included but not mapping keys. An aliased node is
    // counted again at each use, which is what bounds expansion.
    if (++values_ > kMaxYamlValues) {
      return Fail("more than " + std::to_string(kMaxYamlValues) + " values (alias expansion?)");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = Value{};
        return true;
      case YAML::NodeType::Scalar:
        // "?" marks a plain scalar without a tag; quoted ("!") and tagged scalars stay text.
        out = node.Tag() == "?" ? ResolvePlain(node.Scalar()) : Value{node.Scalar()};
        return true;
      case YAML::NodeType::Sequence: {
        // As the root has depth 1, a container at depth 100 is refused. This also ends the
        // recursion on an alias that contains itself.
        if (depth >= kMaxDepth) return TooDeep();
        List list;
        for (const YAML::Node& item : node) {
          Value v;
          if (!Convert(item, depth + 1, v)) return false;
          list.push_back(std::move(v));
        }
        out = Value{std::move(list)};
        return true;
      }
      case YAML::NodeType::Map: {
        if (depth >= kMaxDepth) return TooDeep();
        Table table;
        for (const auto& member : node) {
          std::string key;
          if (member.first.IsScalar()) {
            key = member.first.Scalar();
          } else if (!member.first.IsNull()) {
            // yaml-cpp counts lines from 0. A null key doesn't get here; it is stored under the
            // empty name.
            return Fail("a mapping key must be a scalar (line " +
                        std::to_string(member.first.Mark().line + 1) + ")");
          }
          Value v;
          if (!Convert(member.second, depth + 1, v)) return false;
          table.insert_or_assign(text::ToLowerAscii(key), std::move(v));
        }
        out = Value{std::move(table)};
        return true;
      }
    }
    return Fail("unknown YAML node");
  }

 private:
  bool Fail(std::string message) {
    // Keeps the first message if Fail is called more than once.
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool TooDeep() { return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels"); }

  std::size_t values_ = 0;
};

}  // namespace

errors::Result<Table> ParseYAML(std::string_view text) {
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // Drops the library's 10-character prefix, leaving the position and the reason.
    if (what.starts_with("yaml-cpp: ")) what.remove_prefix(10);
    return errors::Plain(std::string(what));
  }
  Converter converter;
  Value root;
  // Walking nodes can throw as well as loading them, and both must end as an error result.
  try {
    if (!converter.Convert(document, 1, root)) {
      return errors::Plain(converter.error);
    }
  } catch (const std::exception& e) {
    return errors::Plain(e.what());
  }
  if (Table* table = root.AsTable()) return std::move(*table);
  // A null root, as an empty document gives, falls through to an empty table; a scalar or list is
  // refused.
  if (!root.IsNull()) return errors::Plain("the top level must be a mapping");
  return Table();
}

}  // namespace svc::config
