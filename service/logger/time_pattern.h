// A file name pattern with strftime conversions (%Y, %m, %d, %H, %M, ...), checked once when it
// is compiled and then expanded for any time. Immutable after Compile; safe to share between
// threads. An unknown conversion fails Compile with "invalid strftime pattern: ...".
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/errors/error.h"

namespace svc::logger {

class TimePattern {
 public:
  TimePattern() = default;

  // Parses `pattern` into `out`. On failure `out` is left unchanged.
  [[nodiscard]] static errors::Error Compile(std::string_view pattern, TimePattern& out);

  // The pattern with every conversion expanded for the broken-down time `when`.
  [[nodiscard]] std::string Format(const std::tm& when) const;

  // A glob(3) pattern that matches every expansion: conversions whose expansion varies become
  // "*", literal text is escaped.
  [[nodiscard]] std::string Glob() const;

 private:
  struct Piece {
    bool conversion;   // true: `text` is the one conversion letter
    std::string text;  // literal text, or the conversion letter
  };
  std::vector<Piece> pieces_;
};

}  // namespace svc::logger
