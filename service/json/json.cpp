/*
 * Encodes parsed JSON documents through the shared Writer and reads documents from text or
 * streams. The encoder recurses over the document's type tags, with one Writer call per scalar and
 * begin and end calls around containers. On the reading side the parser's exceptions are caught
 * and turned into error values, and a result reaches the caller's variable only after a complete
 * parse.
 */
#include "service/json/json.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "service/base/text/base64.h"

namespace svc::json {
namespace {

// A template, because json and ordered_json are distinct types with the same interface; the member
// order comes from the container's own iteration.
template <class J>
void EncodeAny(Writer& w, const J& document) {
  switch (document.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(document.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(document.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(document.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(document.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(document.template get_ref<const std::string&>());
      break;
    // JSON has no binary type, so the bytes go out as a Base64 string; a subtype, if set, is not
    // written.
    case nlohmann::json::value_t::binary: {
      std::string text;
      const auto& bytes = document.get_binary();
      text += text::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      w.String(text);
      break;
    }
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const J& item : document) EncodeAny(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [key, value] : document.items()) {
        w.Key(key);
        EncodeAny(w, value);
      }
      w.EndObject();
      break;
  }
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
errors::Error ParseError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return errors::Plain("json: " + std::string(text));
}

}  // namespace

void EncodeDocument(Writer& w, const nlohmann::json& document) { EncodeAny(w, document); }
void EncodeDocument(Writer& w, const nlohmann::ordered_json& document) { EncodeAny(w, document); }

errors::Error CheckIndent(std::string_view prefix, std::string_view indent) {
  if (!prefix.empty()) return errors::Plain("prefix is not supported");
  if (indent.find_first_not_of(' ') != std::string_view::npos) {
    return errors::Plain("indent can only be space");
  }
  return nullptr;
}

errors::Error Unmarshal(std::string_view bytes, nlohmann::json& out) {
  try {
    // Parsing into a local keeps out intact when parse throws, which it also does for text left
    // after the value.
    nlohmann::json parsed = nlohmann::json::parse(bytes);
    out = std::move(parsed);
    return nullptr;
  } catch (const nlohmann::json::exception& e) {
    return ParseError(e);
  }
}

errors::Error Encoder::Write(const std::string& bytes) {
  out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's state is tested after the write, so a stream that had already failed is reported
  // too.
  if (!*out_) return errors::Plain("json: the output stream refused the encoded value");
  return nullptr;
}

Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

errors::Error Decoder::Decode(nlohmann::json& out) {
  *in_ >> std::ws;
  // White space is skipped first, so trailing blanks count as the end and not as a malformed
  // value.
  if (in_->peek() == std::istream::traits_type::eof()) return errors::Plain("EOF");
  try {
    nlohmann::json parsed;
    *in_ >> parsed;
    out = std::move(parsed);
    return nullptr;
  } catch (const nlohmann::json::exception& e) {
    return ParseError(e);
  }
}

Decoder NewDecoder(std::istream& in) { return Decoder(in); }

}  // namespace svc::json
