// Reads one HTTP request through Beast's parser while counting its bytes here. Beast's own
// header limit bounds the bytes it has not yet parsed at each step, not the whole head: a head
// that arrives in pieces it takes as they come passes at any size, and every line of it costs a
// field in memory. Here no more than the limit is ever read for one request (its head and the
// framing of a chunked body, which must be empty), so nothing a client sends can make the
// server hold more. Server's thread only.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace corvella {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Why a request was refused before it was answered.
enum class RequestRefusal {
  too_large = 1,  // more bytes than the limit before the request was whole
  body_framing,   // a transfer coding other than one chunked: the body's end is unknown
};
}  // namespace corvella

template <>
struct boost::system::is_error_code_enum<corvella::RequestRefusal> : std::true_type {};

namespace corvella {

const boost::system::error_category& request_refusal_category();
inline boost::system::error_code make_error_code(RequestRefusal refusal) {
  return {static_cast<int>(refusal), request_refusal_category()};
}

// Whether the body's framing is what the parser will read: no transfer coding, or chunked
// alone. Any other coding (RFC 9112 6.1) leaves the body's length unknown, and the parser would
// take the body for the next request.
bool body_framing_is_known(const RequestParser& parser);

namespace detail {

template <class Stream>
class ReadBoundedRequest {
 public:
  ReadBoundedRequest(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                     std::size_t limit)
      : stream_(stream), buffer_(buffer), parser_(parser), limit_(limit) {}

  template <class Self>
  void operator()(Self& self, boost::beast::error_code error = {}, std::size_t received = 0) {
    if (!started_) {
      // Never complete inside the call that started the read, even when the buffer already
      // holds the whole request.
      started_ = true;
      boost::asio::post(stream_.get_executor(), std::move(self));
      return;
    }
    if (reading_) {
      reading_ = false;
      buffer_.commit(received);
      if (error == boost::asio::error::eof && parser_.got_some()) {
        error = boost::beast::http::error::partial_message;
      } else if (error == boost::asio::error::eof) {
        error = boost::beast::http::error::end_of_stream;
      }
      if (error) return self.complete(error);
    }
    if (parse(error) || error) return self.complete(error);
    // Everything the request has taken so far, parsed or waiting in the buffer.
    const std::size_t taken = parsed_ + buffer_.size();
    if (taken >= limit_) return self.complete(make_error_code(RequestRefusal::too_large));
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(limit_ - taken), std::move(self));
  }

 private:
  // Puts what the buffer holds into the parser; true once the request is whole.
  bool parse(boost::beast::error_code& error) {
    while (buffer_.size() > 0 && !parser_.is_done()) {
      const std::size_t used = parser_.put(buffer_.data(), error);
      parsed_ += used;
      buffer_.consume(used);
      if (error == boost::beast::http::error::need_more) {
        error = {};
        break;
      }
      if (error) return false;
      if (parser_.is_header_done() && !head_checked_) {
        head_checked_ = true;
        if (!body_framing_is_known(parser_)) {
          error = make_error_code(RequestRefusal::body_framing);
          return false;
        }
      }
    }
    return parser_.is_done();
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::size_t limit_;
  std::size_t parsed_ = 0;
  bool started_ = false;
  bool reading_ = false;
  bool head_checked_ = false;
};

}  // namespace detail

// Reads one request from `stream` into `parser`, taking at most `limit` bytes for it; bytes
// already in `buffer` (pipelined after the last request) count. Completes with no error once
// the request is whole, with `RequestRefusal` for a request refused, or with the parser's or
// the stream's error.
template <class Stream, class Handler>
auto async_read_bounded_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                RequestParser& parser, std::size_t limit, Handler&& handler) {
  return boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
      detail::ReadBoundedRequest<Stream>(stream, buffer, parser, limit), handler, stream);
}

}  // namespace corvella
