// Decoding half of bson_convert.h: a bounds-checked reader over raw BSON bytes.
#include <cstring>
#include <limits>

#include "service/document/bson_convert.h"

namespace svc::document {

namespace {

errors::Error Fail(std::string text) { return errors::Plain("bson: " + std::move(text)); }

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t GetU64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(GetU32(p)) | static_cast<std::uint64_t>(GetU32(p + 4)) << 32;
}

// Reads the values of one document whose bytes are exactly [data, data + size).
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Decodes the document (level depth) into an unordered document, or into an array when
  // as_array (keys are then ignored).
  errors::Error Document(int depth, Value* out, bool as_array) {
    if (depth > kMaxBsonDepth) return Fail("document nested deeper than 200 levels");
    if (size_ < 5) return Fail("document shorter than 5 bytes");
    if (GetU32(data_) != size_) return Fail("document length does not match its bytes");
    if (data_[size_ - 1] != 0) return Fail("document does not end with a NUL byte");
    const std::size_t end = size_ - 1;  // the terminator
    auto document = as_array ? nullptr : std::make_shared<document::Document>();
    auto array = as_array ? std::make_shared<document::Array>() : nullptr;
    std::size_t pos = 4;
    while (pos < end) {
      std::uint8_t type = data_[pos++];
      if (type == 0) return Fail("document ends before its length");
      std::string key;
      if (auto err = CString(&pos, end, "key", &key)) return err;
      Value value;
      if (auto err = Payload(type, &pos, end, depth, &value)) return err;
      if (as_array) {
        array->push_back(std::move(value));
      } else {
        document->Set(std::move(key), std::move(value));
      }
    }
    *out = as_array ? Value(std::move(array)) : Value(std::move(document));
    return nullptr;
  }

 private:
  errors::Error Need(std::size_t pos, std::size_t count, std::size_t end, const char* what) {
    if (pos > end || end - pos < count) return Fail(std::string(what) + " runs past its document");
    return nullptr;
  }

  errors::Error CString(std::size_t* pos, std::size_t end, const char* what, std::string* out) {
    const void* nul = std::memchr(data_ + *pos, 0, end - *pos);
    if (nul == nullptr) return Fail(std::string(what) + " is not NUL-terminated");
    std::size_t length = static_cast<const std::uint8_t*>(nul) - (data_ + *pos);
    std::string_view text(reinterpret_cast<const char*>(data_ + *pos), length);
    if (!IsValidUtf8(text)) return Fail(std::string(what) + " is not valid UTF-8");
    *out = std::string(text);
    *pos += length + 1;
    return nullptr;
  }

  // A length-prefixed string: int32 size (bytes plus terminator), the bytes, NUL.
  errors::Error String(std::size_t* pos, std::size_t end, std::string* out) {
    if (auto err = Need(*pos, 4, end, "string length")) return err;
    std::uint32_t size = GetU32(data_ + *pos);
    if (size < 1 || size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return Fail("bad string length");
    }
    if (auto err = Need(*pos + 4, size, end, "string")) return err;
    const std::uint8_t* bytes = data_ + *pos + 4;
    if (bytes[size - 1] != 0) return Fail("string is not NUL-terminated");
    std::string_view text(reinterpret_cast<const char*>(bytes), size - 1);
    if (!IsValidUtf8(text)) return Fail("string is not valid UTF-8");
    *out = std::string(text);
    *pos += 4 + size;
    return nullptr;
  }

  // A nested document starting at *pos; its own length must fit before end.
  errors::Error Nested(std::size_t* pos, std::size_t end, int depth, bool as_array, Value* out) {
    if (auto err = Need(*pos, 4, end, "embedded document length")) return err;
    std::uint32_t size = GetU32(data_ + *pos);
    if (auto err = Need(*pos, size, end, "embedded document")) return err;
    Reader nested(data_ + *pos, size);
    if (auto err = nested.Document(depth, out, as_array)) return err;
    *pos += size;
    return nullptr;
  }

  errors::Error Payload(std::uint8_t type, std::size_t* pos, std::size_t end, int depth,
                        Value* out) {
    auto fixed = [&](std::size_t count) { return Need(*pos, count, end, "value"); };
    const std::uint8_t* p = data_ + *pos;
    switch (type) {
      case 0x01: {  // double
        if (auto err = fixed(8)) return err;
        std::uint64_t bits = GetU64(p);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        *out = d;
        *pos += 8;
        return nullptr;
      }
      case 0x02: {  // string
        std::string s;
        if (auto err = String(pos, end, &s)) return err;
        *out = std::move(s);
        return nullptr;
      }
      case 0x03:
        return Nested(pos, end, depth + 1, false, out);
      case 0x04:
        return Nested(pos, end, depth + 1, true, out);
      case 0x05: {  // binary
        if (auto err = fixed(5)) return err;
        std::uint32_t size = GetU32(p);
        if (size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
          return Fail("negative binary length");
        }
        if (auto err = Need(*pos + 5, size, end, "binary")) return err;
        Binary binary;
        binary.subtype = p[4];
        const std::uint8_t* bytes = p + 5;
        if (binary.subtype == 0x02) {
          // The old binary subtype repeats the length inside the payload.
          if (size < 4 || GetU32(bytes) != size - 4) return Fail("bad old-style binary length");
          binary.data.assign(bytes + 4, bytes + size);
        } else {
          binary.data.assign(bytes, bytes + size);
        }
        *out = std::move(binary);
        *pos += 5 + size;
        return nullptr;
      }
      case 0x06:
        *out = Undefined{};
        return nullptr;
      case 0x07: {
        if (auto err = fixed(12)) return err;
        ObjectId id;
        std::memcpy(id.bytes.data(), p, 12);
        *out = id;
        *pos += 12;
        return nullptr;
      }
      case 0x08:
        if (auto err = fixed(1)) return err;
        if (p[0] > 1) return Fail("boolean is neither 0 nor 1");
        *out = p[0] == 1;
        *pos += 1;
        return nullptr;
      case 0x09:
        if (auto err = fixed(8)) return err;
        *out = DateTime{static_cast<std::int64_t>(GetU64(p))};
        *pos += 8;
        return nullptr;
      case 0x0A:
        *out = Null{};
        return nullptr;
      case 0x0B: {
        Regex regex;
        if (auto err = CString(pos, end, "regular expression", &regex.pattern)) return err;
        if (auto err = CString(pos, end, "regular expression options", &regex.options)) {
          return err;
        }
        *out = std::move(regex);
        return nullptr;
      }
      case 0x0C: {
        DBPointer pointer;
        if (auto err = String(pos, end, &pointer.collection)) return err;
        if (auto err = Need(*pos, 12, end, "DBPointer id")) return err;
        std::memcpy(pointer.id.bytes.data(), data_ + *pos, 12);
        *pos += 12;
        *out = std::move(pointer);
        return nullptr;
      }
      case 0x0D: {
        Code code;
        if (auto err = String(pos, end, &code.code)) return err;
        *out = std::move(code);
        return nullptr;
      }
      case 0x0E: {
        Symbol symbol;
        if (auto err = String(pos, end, &symbol.symbol)) return err;
        *out = std::move(symbol);
        return nullptr;
      }
      case 0x0F: {  // int32 total, string, document; the parts must fill the total exactly
        if (auto err = fixed(4)) return err;
        std::uint32_t total = GetU32(p);
        if (total < 14) return Fail("code with scope shorter than its minimum");
        if (auto err = Need(*pos, total, end, "code with scope")) return err;
        std::size_t inner_end = *pos + total;
        std::size_t inner = *pos + 4;
        CodeWithScope code;
        if (auto err = String(&inner, inner_end, &code.code)) return err;
        Value scope;
        if (auto err = Nested(&inner, inner_end, depth + 1, false, &scope)) return err;
        if (inner != inner_end) return Fail("code with scope length does not match its parts");
        code.scope = scope.AsDocument();
        *out = std::move(code);
        *pos = inner_end;
        return nullptr;
      }
      case 0x10:
        if (auto err = fixed(4)) return err;
        *out = static_cast<std::int32_t>(GetU32(p));
        *pos += 4;
        return nullptr;
      case 0x11:
        if (auto err = fixed(8)) return err;
        *out = Timestamp{GetU32(p + 4), GetU32(p)};
        *pos += 8;
        return nullptr;
      case 0x12:
        if (auto err = fixed(8)) return err;
        *out = static_cast<std::int64_t>(GetU64(p));
        *pos += 8;
        return nullptr;
      case 0x13:
        if (auto err = fixed(16)) return err;
        *out = Decimal128{GetU64(p + 8), GetU64(p)};
        *pos += 16;
        return nullptr;
      case 0xFF:
        *out = MinKey{};
        return nullptr;
      case 0x7F:
        *out = MaxKey{};
        return nullptr;
      default:
        return Fail("unknown element type " + std::to_string(type));
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

errors::Error DecodeDocument(const std::uint8_t* data, std::size_t length, DocumentRef* out) {
  if (data == nullptr) return Fail("no document");
  Value value;
  if (auto err = Reader(data, length).Document(0, &value, false)) return err;
  *out = value.AsDocument();
  return nullptr;
}

errors::Error DecodeDocument(const bson_t* doc, DocumentRef* out) {
  if (doc == nullptr) return Fail("no document");
  return DecodeDocument(bson_get_data(doc), doc->len, out);
}

errors::Error DecodeValue(const bson_iter_t* iter, Value* out) {
  // Re-read the element through the checked reader: wrap its bytes (type, key, value) in a
  // document of one element. The iterator's raw window is libbson's public iterator state.
  if (iter == nullptr || iter->raw == nullptr || iter->next_off <= iter->off ||
      iter->next_off > iter->len) {
    return Fail("iterator does not point at an element");
  }
  std::size_t element = iter->next_off - iter->off;
  std::string bytes(4, '\0');
  bytes.append(reinterpret_cast<const char*>(iter->raw + iter->off), element);
  bytes += '\0';
  auto size = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  Value wrapper;
  if (auto err = Reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())
                     .Document(0, &wrapper, true)) {
    return err;
  }
  const Array& values = *wrapper.AsArray();
  if (values.size() != 1) return Fail("iterator does not point at one element");
  *out = values.front();
  return nullptr;
}

}  // namespace svc::document
