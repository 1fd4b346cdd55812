// Beast's HTTP parser with bounds on everything it must hold whole, for requests read by the
// server and answers read by the outbound client:
// - a single header or trailer field: Beast stores name and value lengths in 16 bits and throws
//   std::length_error for a longer one from inside the read operation, where no handler can catch
//   it; this parser refuses such a field with http::error::header_limit instead;
// - a chunk's size line (size and extensions): at most kMaxChunkLine bytes, ended by CRLF, else
//   http::error::bad_chunk;
// - a chunked body's trailer section: at most trailer_limit() bytes, else
//   http::error::header_limit.
// (The head has Beast's header_limit, the body Beast's body_limit.) A request's trailer fields
// are read and dropped: they never join its header fields. An answer's trailer fields follow its
// header fields in get(). PutBuffered parses bytes already read; ReadSome reads and parses one
// step of a body with the bounds above.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

namespace svc::wire {

template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
 public:
  // The longest field name or value that is kept (Beast's own storage limit).
  static constexpr std::size_t kMaxFieldSize = std::numeric_limits<std::uint16_t>::max() - 2;
  // The longest chunk size line, extensions included, without its CRLF.
  static constexpr std::size_t kMaxChunkLine = 4096;
  // Bytes asked for per read of a body.
  static constexpr std::size_t kMaxReadSize = 64 * 1024;

  using boost::beast::http::parser<isRequest, Body>::parser;

  // The largest trailer section (the fields after the last chunk, with their line ends).
  void trailer_limit(std::size_t limit) { trailer_limit_ = limit; }
  [[nodiscard]] std::size_t trailer_limit() const { return trailer_limit_; }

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

  // After the parser asked for more: an error when the bytes it waits on already exceed the
  // bound of what it waits for (a chunk size line, or the trailer section).
  [[nodiscard]] boost::beast::error_code CheckWaiting(std::string_view waiting) const {
    if (!this->is_header_done() || this->is_done() || !this->chunked()) return {};
    // The CRLF that ends a chunk's data is parsed with the next size line.
    if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);
    // A line that ends in a bare LF would never end for the parser: refused at once.
    for (std::size_t lf = waiting.find('\n'); lf != std::string_view::npos;
         lf = waiting.find('\n', lf + 1)) {
      if (lf == 0 || waiting[lf - 1] != '\r') return boost::beast::http::error::bad_chunk;
    }
    const std::size_t end = waiting.find("\r\n");
    if (end == std::string_view::npos) {
      if (waiting.size() > kMaxChunkLine) return boost::beast::http::error::bad_chunk;
      return {};
    }
    if (end > kMaxChunkLine) return boost::beast::http::error::bad_chunk;
    // A whole size line that the parser left waiting is the last chunk's: its trailer section
    // follows, complete only at an empty line.
    if (waiting.size() - end - 2 > trailer_limit_) return boost::beast::http::error::header_limit;
    return {};
  }

  // One step of reading a body: parses what `buffer` holds, reading from `stream` into it when
  // the parser needs more, until something was parsed or the outcome is known (in ec, as Beast's
  // http::async_read_some gives it: need_buffer when a buffer body is full, end_of_stream,
  // partial_message, the parser's errors, the stream's errors).
  template <class Stream>
  boost::asio::awaitable<void> ReadSome(Stream& stream, boost::beast::flat_buffer& buffer,
                                        boost::beast::error_code& ec) {
    namespace net = boost::asio;
    for (;;) {
      ec = {};
      if (PutBuffered(buffer, ec)) co_return;
      ec = CheckWaiting(Text(buffer));
      if (ec) co_return;
      const std::size_t size = boost::beast::read_size(buffer, kMaxReadSize);
      if (size == 0) {
        ec = boost::beast::http::error::buffer_overflow;
        co_return;
      }
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(size), net::redirect_error(net::use_awaitable, ec));
      buffer.commit(n);
      if (ec == net::error::eof) {
        if (!this->got_some()) {
          ec = boost::beast::http::error::end_of_stream;
          co_return;
        }
        ec = {};
        this->put_eof(ec);  // ends a body delimited by the close, or finds it cut short
        co_return;
      }
      if (ec) co_return;
    }
  }

 private:
  static std::string_view Text(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (this->is_header_done()) {
      // A trailer field. The section arrived whole (CheckWaiting bounds the wait for its end),
      // and its fields are counted as they are parsed: the limit holds either way.
      trailer_bytes_ += name_string.size() + value.size() + 4;
      if (trailer_bytes_ > trailer_limit_) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
      if (isRequest) return;  // dropped
    }
    this->get().insert(name, name_string, value);
  }

  // A size line that arrived whole is held to the same bound as one still arriving.
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override {
    if (extensions.size() > kMaxChunkLine) ec = boost::beast::http::error::bad_chunk;
  }

  std::size_t trailer_limit_ = 1 << 20;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace svc::wire
