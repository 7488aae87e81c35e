// One TCP connection of the server, from its TLS handshake on: HTTP requests answered from the
// embedded files, and an upgrade that the stream endpoint admits turns it into a stream whose
// messages go to its slot and whose acks it writes back. Server's thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connection_guard.h"
#include "page_responder.h"
#include "stream_endpoint.h"
#include "web/web_server.h"

namespace corvella {

// What every connection works with, owned by the server.
struct WebParts {
  const WebServer::Setup& setup;
  WebCounters& counters;
  ConnectionGuard& guard;
  PageResponder& pages;
  StreamEndpoint& streams;
  boost::asio::ssl::context& tls;
};

// Serves an accepted socket until it closes. The connection takes its place in the connection
// table at once and is owned by its pending operations: when the last one ends it is gone.
void serve(boost::asio::ip::tcp::socket socket, WebParts& parts);

}  // namespace corvella
