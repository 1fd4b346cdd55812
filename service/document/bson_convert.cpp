#include "service/document/bson_convert.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace svc::document {

namespace {

enum BsonType : std::uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kCode = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

constexpr std::uint8_t kBinarySubtypeOld = 0x02;

errors::Error Fail(std::string text) { return errors::Plain("bson: " + std::move(text)); }

// ---------------------------------------------------------------------------------------------
// Encoding into a byte buffer.

void PutU32(std::string& buf, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutU64(std::string& buf, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PatchU32(std::string& buf, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class Encoder {
 public:
  explicit Encoder(std::string& buf) : buf_(buf) {}

  // Writes a whole document (length, elements, terminator) from [begin, end) of (key, value)
  // entries; depth is the document's own level.
  template <class It>
  errors::Error Document(It begin, It end, int depth) {
    if (depth > kMaxBsonDepth) return Fail("value nested deeper than 200 levels");
    std::size_t start = buf_.size();
    PutU32(buf_, 0);
    for (It it = begin; it != end; ++it) {
      const auto& [key, value] = *it;
      if (auto err = Element(key, value, depth)) return err;
    }
    buf_ += '\0';
    return PatchLength(start);
  }

  errors::Error Array(const document::Array& array, int depth) {
    if (depth > kMaxBsonDepth) return Fail("value nested deeper than 200 levels");
    std::size_t start = buf_.size();
    PutU32(buf_, 0);
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (auto err = Element(std::to_string(i), array[i], depth)) return err;
    }
    buf_ += '\0';
    return PatchLength(start);
  }

  // Writes one element (type, key, value) of a document at level depth.
  errors::Error Element(std::string_view key, const Value& value, int depth) {
    if (key.find('\0') != std::string_view::npos) return Fail("key holds a NUL byte");
    if (!IsValidUtf8(key)) return Fail("key is not valid UTF-8");
    std::size_t type_at = buf_.size();
    buf_ += '\0';
    buf_.append(key);
    buf_ += '\0';
    std::uint8_t type = 0;
    if (auto err = Payload(value, depth, &type)) return err;
    buf_[type_at] = static_cast<char>(type);
    return nullptr;
  }

 private:
  errors::Error PatchLength(std::size_t start) {
    std::size_t length = buf_.size() - start;
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return Fail("document too large");
    }
    PatchU32(buf_, start, static_cast<std::uint32_t>(length));
    return nullptr;
  }

  errors::Error String(std::string_view text) {
    if (!IsValidUtf8(text)) return Fail("text is not valid UTF-8");
    if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return Fail("text too large");
    }
    PutU32(buf_, static_cast<std::uint32_t>(text.size() + 1));
    buf_.append(text);
    buf_ += '\0';
    return nullptr;
  }

  errors::Error CString(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
      return Fail(std::string(what) + " holds a NUL byte");
    }
    if (!IsValidUtf8(text)) return Fail(std::string(what) + " is not valid UTF-8");
    buf_.append(text);
    buf_ += '\0';
    return nullptr;
  }

  errors::Error Payload(const Value& value, int depth, std::uint8_t* type) {
    return std::visit(
        [&](const auto& x) -> errors::Error {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            *type = kNull;
          } else if constexpr (std::is_same_v<T, bool>) {
            *type = kBool;
            buf_ += static_cast<char>(x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            *type = kInt32;
            PutU32(buf_, static_cast<std::uint32_t>(x));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            *type = kInt64;
            PutU64(buf_, static_cast<std::uint64_t>(x));
          } else if constexpr (std::is_same_v<T, double>) {
            *type = kDouble;
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            PutU64(buf_, bits);
          } else if constexpr (std::is_same_v<T, std::string>) {
            *type = kString;
            return String(x);
          } else if constexpr (std::is_same_v<T, ObjectId>) {
            *type = kObjectId;
            buf_.append(reinterpret_cast<const char*>(x.bytes.data()), x.bytes.size());
          } else if constexpr (std::is_same_v<T, DateTime>) {
            *type = kDateTime;
            PutU64(buf_, static_cast<std::uint64_t>(x.millis));
          } else if constexpr (std::is_same_v<T, Decimal128>) {
            *type = kDecimal128;
            PutU64(buf_, x.low);
            PutU64(buf_, x.high);
          } else if constexpr (std::is_same_v<T, Binary>) {
            *type = kBinary;
            std::size_t limit = std::numeric_limits<std::int32_t>::max() - 4;
            if (x.data.size() > limit) return Fail("binary too large");
            auto size = static_cast<std::uint32_t>(x.data.size());
            if (x.subtype == kBinarySubtypeOld) {
              // The old binary subtype repeats the length inside the payload.
              PutU32(buf_, size + 4);
              buf_ += static_cast<char>(x.subtype);
              PutU32(buf_, size);
            } else {
              PutU32(buf_, size);
              buf_ += static_cast<char>(x.subtype);
            }
            buf_.append(reinterpret_cast<const char*>(x.data.data()), x.data.size());
          } else if constexpr (std::is_same_v<T, Regex>) {
            *type = kRegex;
            if (auto err = CString(x.pattern, "regular expression")) return err;
            return CString(x.options, "regular expression options");
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            *type = kTimestamp;
            PutU32(buf_, x.i);
            PutU32(buf_, x.t);
          } else if constexpr (std::is_same_v<T, MinKey>) {
            *type = kMinKey;
          } else if constexpr (std::is_same_v<T, MaxKey>) {
            *type = kMaxKey;
          } else if constexpr (std::is_same_v<T, Undefined>) {
            *type = kUndefined;
          } else if constexpr (std::is_same_v<T, Code>) {
            *type = kCode;
            return String(x.code);
          } else if constexpr (std::is_same_v<T, CodeWithScope>) {
            *type = kCodeWithScope;
            std::size_t start = buf_.size();
            PutU32(buf_, 0);
            if (auto err = String(x.code)) return err;
            document::Document empty;
            const document::Document& scope = x.scope ? *x.scope : empty;
            if (auto err = Document(scope.begin(), scope.end(), depth + 1)) return err;
            return PatchLength(start);
          } else if constexpr (std::is_same_v<T, Symbol>) {
            *type = kSymbol;
            return String(x.symbol);
          } else if constexpr (std::is_same_v<T, DBPointer>) {
            *type = kDBPointer;
            if (auto err = String(x.collection)) return err;
            buf_.append(reinterpret_cast<const char*>(x.id.bytes.data()), x.id.bytes.size());
          } else if constexpr (std::is_same_v<T, ArrayRef>) {
            if (!x) {
              *type = kNull;
              return nullptr;
            }
            *type = kArray;
            return Array(*x, depth + 1);
          } else if constexpr (std::is_same_v<T, DocumentRef>) {
            if (!x) {
              *type = kNull;
              return nullptr;
            }
            *type = kDocument;
            return Document(x->begin(), x->end(), depth + 1);
          } else if constexpr (std::is_same_v<T, OrderedDocument>) {
            *type = kDocument;
            return Document(x.begin(), x.end(), depth + 1);
          }
          return nullptr;
        },
        value.variant());
  }

  std::string& buf_;
};

errors::Error EncodeTopLevel(const Value& document, std::string* out) {
  Encoder encoder(*out);
  if (const auto* doc = document.TryAs<DocumentRef>(); doc != nullptr && *doc) {
    return encoder.Document((*doc)->begin(), (*doc)->end(), 0);
  }
  if (const auto* doc = document.TryAs<OrderedDocument>()) {
    return encoder.Document(doc->begin(), doc->end(), 0);
  }
  return Fail("only a document can be encoded as a whole, not " + DebugString(document));
}

errors::Error Concat(bson_t* doc, const std::string& bytes) {
  bson_t src;
  if (!bson_init_static(&src, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) ||
      !bson_concat(doc, &src)) {
    return Fail("document too large");
  }
  return nullptr;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    std::uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      code = code << 6 | (cc & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

errors::Error AppendValue(bson_t* doc, std::string_view key, const Value& value) {
  std::string bytes;
  Encoder encoder(bytes);
  PutU32(bytes, 0);
  if (auto err = encoder.Element(key, value, 0)) return err;
  bytes += '\0';
  PatchU32(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  return Concat(doc, bytes);
}

errors::Error AppendDocument(bson_t* out, const Value& document) {
  std::string bytes;
  if (auto err = EncodeTopLevel(document, &bytes)) return err;
  return Concat(out, bytes);
}

errors::Error AppendPipeline(bson_t* out, const std::vector<OrderedDocument>& stages) {
  std::string bytes;
  Encoder encoder(bytes);
  PutU32(bytes, 0);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (auto err = encoder.Element(std::to_string(i), Value(stages[i]), 0)) return err;
  }
  bytes += '\0';
  PatchU32(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  return Concat(out, bytes);
}

errors::Error EncodeDocument(const Value& document, std::string* out) {
  std::string bytes;
  if (auto err = EncodeTopLevel(document, &bytes)) return err;
  *out = std::move(bytes);
  return nullptr;
}

}  // namespace svc::document
