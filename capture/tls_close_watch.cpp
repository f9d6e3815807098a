#include "capture/tls_close_watch.h"

#include <openssl/ssl.h>

#include <string_view>

#include "capture/curl_handles.h"
#include "capture/failure.h"

namespace downweb {

struct TlsCloseWatch::Callbacks {
  static CURLcode prepareContext(CURL*, void* sslContext, void* self) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_msg_callback(context, &watchRecord);
    SSL_CTX_set_msg_callback_arg(context, self);
    return CURLE_OK;
  }

  static void watchRecord(int written, int, int contentType, const void* bytes, size_t length, SSL*,
                          void* self) {
    if (written != 0) return;
    auto* watch = static_cast<TlsCloseWatch*>(self);
    // Every record received starts with its header; an alert's content follows
    // (for TLS 1.3 after decryption), so the flag tells about the last record.
    if (contentType == SSL3_RT_HEADER) {
      watch->closeNotified_ = false;
    } else if (contentType == SSL3_RT_ALERT && length >= 2) {
      const auto* alert = static_cast<const unsigned char*>(bytes);
      if (alert[1] == SSL_AD_CLOSE_NOTIFY) watch->closeNotified_ = true;
    }
  }
};

void TlsCloseWatch::install(CURL* easy) {
  // The context handed to the callback is OpenSSL's only with that backend.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      !std::string_view(info->ssl_version).starts_with("OpenSSL/"))
    throw Failure("setting up the transfer", "libcurl is not built with OpenSSL");
  setOption(easy, CURLOPT_SSL_CTX_FUNCTION, &Callbacks::prepareContext);
  setOption(easy, CURLOPT_SSL_CTX_DATA, this);
}

}  // namespace downweb
