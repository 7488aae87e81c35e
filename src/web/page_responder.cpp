#include "page_responder.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace corvella {

int PageResponder::answer_error(lws* wsi, unsigned status) {
  counters_.http_errors.fetch_add(1, std::memory_order_relaxed);
  if (lws_return_http_status(wsi, status, nullptr) != 0) {
    return -1;
  }
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int PageResponder::on_request(lws* wsi, Session& session, std::string_view uri) {
  char* method_uri = nullptr;
  int method_uri_length = 0;
  if (lws_http_get_uri_and_method(wsi, &method_uri, &method_uri_length) != LWSHUMETH_GET) {
    return answer_error(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
  }
  const auto files = embedded_files();
  const auto found = std::find_if(files.begin(), files.end(),
                                  [uri](const EmbeddedFile& f) { return f.path == uri; });
  if (found == files.end()) {
    return answer_error(wsi, HTTP_STATUS_NOT_FOUND);
  }
  session.file = &*found;
  session.sent = 0;
  unsigned char buffer[LWS_PRE + 512];
  unsigned char* start = buffer + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buffer + sizeof buffer;
  const std::string media_type(found->media_type);
  if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, media_type.c_str(), found->bytes.size(),
                                  &p, end) != 0 ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL,
                                   reinterpret_cast<const unsigned char*>("no-cache"), 8, &p,
                                   end) != 0 ||
      lws_finalize_write_http_header(wsi, start, &p, end) != 0) {
    return -1;
  }
  lws_callback_on_writable(wsi);
  return 0;
}

int PageResponder::on_writeable(lws* wsi, Session& session) {
  if (session.file == nullptr) {
    return 0;
  }
  const auto bytes = session.file->bytes;
  const std::size_t length = std::min(kChunkBytes, bytes.size() - session.sent);
  const bool last = session.sent + length == bytes.size();
  std::memcpy(chunk_.data() + LWS_PRE, bytes.data() + session.sent, length);
  if (lws_write(wsi, chunk_.data() + LWS_PRE, length,
                last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != static_cast<int>(length)) {
    return -1;
  }
  session.sent += length;
  if (!last) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  session.file = nullptr;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

}  // namespace corvella
