// The layer under the WebSocket stream that puts what the client sends through a
// `ClientFrameScreen` before the stream's library parses it; writes pass straight through. A byte
// the screen holds back waits here and goes first into the next read. Server's thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "client_frame_screen.h"

namespace corvella {

template <class NextLayer>
class ScreenedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit ScreenedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // Reads into the first buffer of `buffers` only (a read may always fill less).
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_compose<Handler, void(boost::beast::error_code, std::size_t)>(
        ScreenedRead{*this, first}, handler, next_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  class ScreenedRead {
   public:
    ScreenedRead(ScreenedStream& stream, boost::asio::mutable_buffer buffer)
        : stream_(stream), buffer_(buffer) {}

    template <class Self>
    void operator()(Self& self, boost::beast::error_code error = {}, std::size_t received = 0) {
      if (!reading_) {
        reading_ = true;
        held_ = stream_.put_back_held(buffer_);
        stream_.next_.async_read_some(buffer_ + held_, std::move(self));
        return;
      }
      const std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer_.data()),
                                          held_ + received);
      const std::size_t passed = stream_.screen_.screen(bytes);
      stream_.hold(bytes.subspan(passed));
      self.complete(error, passed);
    }

   private:
    ScreenedStream& stream_;
    boost::asio::mutable_buffer buffer_;
    std::size_t held_ = 0;
    bool reading_ = false;
  };

  // Copies the held bytes to the front of `buffer`; returns how many.
  std::size_t put_back_held(boost::asio::mutable_buffer buffer) {
    const std::size_t copied =
        boost::asio::buffer_copy(buffer, boost::asio::buffer(held_.data(), held_size_));
    std::copy(held_.begin() + copied, held_.begin() + held_size_, held_.begin());
    held_size_ -= copied;
    return copied;
  }

  void hold(std::span<const std::uint8_t> bytes) {
    // The screen holds back at most one byte, and only once the held ones went out again.
    std::copy(bytes.begin(), bytes.end(), held_.begin() + held_size_);
    held_size_ += bytes.size();
  }

  NextLayer next_;
  ClientFrameScreen screen_;
  std::array<std::uint8_t, 2> held_{};
  std::size_t held_size_ = 0;
};

// The WebSocket stream closes its connection through these (found by argument-dependent
// lookup): the next layer's own teardown.
template <class NextLayer>
void teardown(boost::beast::role_type role, ScreenedStream<NextLayer>& stream,
              boost::beast::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, ScreenedStream<NextLayer>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace corvella
