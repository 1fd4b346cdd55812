// Beast's HTTP parser with a bound on single header fields. Beast stores a field's name and value
// lengths in 16 bits and throws std::length_error for a longer one from inside the read operation,
// where no handler can catch it; this parser refuses such a field (header or trailer) with
// http::error::header_limit instead, so that an oversized field is an ordinary read error.
// PutBuffered parses bytes already read without a read operation. Used for requests read by the
// server and answers read by the outbound client.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace svc::router {

template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
 public:
  // The longest field name or value that is kept (Beast's own storage limit).
  static constexpr std::size_t kMaxFieldSize = std::numeric_limits<std::uint16_t>::max() - 2;

  using boost::beast::http::parser<isRequest, Body>::parser;

  // Parses what `buffer` holds (usually all that is needed: a head, or the body that came with
  // it) and consumes what was used, without reading: an operation on the loop that completes at
  // once still goes through its queue. True when that decided the outcome in ec (success
  // included); false, with ec clear, when more bytes must be read first.
  bool PutBuffered(boost::beast::flat_buffer& buffer, boost::beast::error_code& ec) {
    if (buffer.size() == 0) return false;
    buffer.consume(this->put(buffer.data(), ec));
    if (ec != boost::beast::http::error::need_more) return true;
    ec = {};
    return false;
  }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace svc::router
