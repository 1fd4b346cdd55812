/*
 * Wraps OpenSSL's block encoder and decoder, sizing the output beforehand and cutting it to the
 * true length afterwards.
 */
#include "service/base/text/base64.h"

#include <openssl/evp.h>

namespace svc::text {
namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each group of three bytes begun: 4 bytes need 4 * (6 / 3) = 8. The NUL
  // that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // OpenSSL's decoder is lenient (blanks, padding in the middle): check the form first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so the index cannot wrap. At most two '='
  // count as padding; in "Z===" the first one is left for the alphabet check to refuse.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!InAlphabet(text[i])) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // "Zg==" decodes to n = 3, and taking off 2 leaves the single byte "f".
  out.resize(static_cast<std::size_t>(n) - padding);  // padding decodes to zero bytes
  return out;
}

}  // namespace svc::text
