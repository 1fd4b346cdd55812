// The memory a layout lays one line out in, kept by a thread from one line to the next so that a
// line costs no allocation. A writer asks for room, writes through the pointer it gets, and says
// where it stopped: one check per piece instead of one per byte or per append. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "service/json/writer.h"

namespace svc::logger {

class LineBuffer {
 public:
  // Memory kept between lines at most; the room a longer line needed is given back at Clear.
  static constexpr std::size_t kKeptBytes = 256 * 1024;

  // Empties the line.
  void Clear() {
    size_ = 0;
    if (memory_.size() > kKeptBytes) {
      memory_.clear();
      memory_.shrink_to_fit();
    }
  }

  // Room for n more bytes at the end of the line, valid until the next call that adds or clears.
  [[nodiscard]] char* Room(std::size_t n) {
    if (memory_.size() - size_ < n) Grow(n);
    return memory_.data() + size_;
  }
  // Ends a write that began at Room: the line now ends at `end`, within the room given.
  void SetEnd(const char* end) { size_ = static_cast<std::size_t>(end - memory_.data()); }

  void Append(char c) {
    *Room(1) = c;
    ++size_;
  }
  void Append(std::string_view text) {
    char* at = Room(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    size_ += text.size();
  }
  // The text as a JSON string (json::AppendQuoted's escapes).
  void AppendQuoted(std::string_view text) {
    SetEnd(json::WriteQuoted(Room(json::MaxQuotedSize(text.size())), text));
  }

  [[nodiscard]] std::string_view view() const { return {memory_.data(), size_}; }
  // The bytes of memory held now, the line's and the room after it.
  [[nodiscard]] std::size_t held() const { return memory_.capacity(); }

 private:
  void Grow(std::size_t n);

  std::string memory_;  // all of it is room; the line is its first size_ bytes
  std::size_t size_ = 0;
};

}  // namespace svc::logger
