#include "platform/http_client_common.h"

#include "base/context.h"
#include "base/format.h"

namespace pw::http_detail {

bool followedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string shownUrl(const HttpUrl& u) {
  HttpUrl shown = u;
  if (size_t colon = shown.userinfo.find(':'); colon != std::string::npos) {
    shown.userinfo = shown.userinfo.substr(0, colon) + ":***";
  }
  return shown.text();
}

Error urlError(const HttpUrl& u, const Error& cause) { return errorf("Get %q: %w", shownUrl(u), cause); }

Error urlError(const HttpUrl& u, const std::string& reason) { return urlError(u, newError(reason)); }

Error timeoutError(const HttpUrl& url, bool readingBody) {
  if (readingBody) {
    return errorf("Get %q: %w (Client.Timeout or context cancellation while reading body)", shownUrl(url),
                  errDeadlineExceeded);
  }
  return errorf("Get %q: %w (Client.Timeout exceeded while awaiting headers)", shownUrl(url), errDeadlineExceeded);
}

}  // namespace pw::http_detail
