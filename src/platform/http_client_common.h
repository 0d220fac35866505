#ifndef PW_PLATFORM_HTTP_CLIENT_COMMON_H_
#define PW_PLATFORM_HTTP_CLIENT_COMMON_H_

#include <string>

#include "base/error.h"
#include "platform/http_url.h"

// What the HTTP clients of every platform share: which redirects they follow
// and the words of their errors. Internal to the platform layer.
namespace pw::http_detail {

// Redirects that are followed; another 3xx is a response like any other.
bool followedRedirect(long status);

// The URL as error texts show it: the password hidden.
std::string shownUrl(const HttpUrl& u);

// `Get "URL": cause`, wrapping the cause.
Error urlError(const HttpUrl& u, const Error& cause);
Error urlError(const HttpUrl& u, const std::string& reason);

// The client's own time limit ended the exchange, while awaiting the
// response's headers or while reading its body.
Error timeoutError(const HttpUrl& url, bool readingBody);

}  // namespace pw::http_detail

#endif  // PW_PLATFORM_HTTP_CLIENT_COMMON_H_
