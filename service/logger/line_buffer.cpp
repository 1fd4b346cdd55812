#include "service/logger/line_buffer.h"

#include <algorithm>

namespace svc::logger {

void LineBuffer::Grow(std::size_t n) {
  // Doubling: a line that grows piece by piece is copied a bounded number of times.
  memory_.resize(std::max({2 * memory_.size(), size_ + n, std::size_t{1024}}));
}

}  // namespace svc::logger
