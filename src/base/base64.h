#ifndef PW_BASE_BASE64_H_
#define PW_BASE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

// The standard Base64 alphabet (A-Z a-z 0-9 + /) with "=" padding, the form
// that PEM files and `openssl base64` use.
namespace pw {

std::string base64Encode(std::string_view bytes);

// Decodes the canonical encoding only: no white space, padding to a multiple
// of four characters, and no bits set after the last byte, so that each
// byte string has exactly one accepted text. No value otherwise.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace pw

#endif  // PW_BASE_BASE64_H_
