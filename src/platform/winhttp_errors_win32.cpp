#include "platform/winhttp_errors_win32.h"

#include <windows.h>
#include <winhttp.h>

#include <string_view>

#include "base/format.h"
#include "platform/wide_win32.h"

namespace pw::win {

std::string winhttpErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  // WinHTTP keeps its messages in its own DLL. With both flags set that module is searched first,
  // then the system; if it is not loaded, only the system is.
  if (module && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  const auto number = static_cast<int64_t>(code);
  return out.empty() ? format("winhttp error %d", number) : format("%s (winhttp error %d)", out, number);
}

namespace {

using Kind = http_detail::Failure::Kind;

bool isTlsError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return true;
    default:
      return false;
  }
}

// What was wrong with the server's certificate, by the flags of the failed
// check or else by the error's code.
http_detail::Failure tlsFailure(DWORD code, DWORD flags) {
  struct Problem {
    DWORD flag, code;
    std::string_view text;
  };
  static constexpr Problem kProblems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA, http_detail::kUnknownAuthority},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID, http_detail::kHostMismatch},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       http_detail::kCertificateExpired},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED, http_detail::kCertificateRevoked},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
       "certificate revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE,
       "certificate specifies an incompatible key usage"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT, "certificate is invalid"},
  };
  for (const Problem& p : kProblems) {
    if ((flags & p.flag) || code == p.code) return {Kind::kCertificate, std::string(p.text)};
  }
  // Wine's WinHTTP refuses a certificate without saying why.
  return {Kind::kHandshake};
}

}  // namespace

http_detail::Failure winhttpFailure(unsigned long code, unsigned long tlsFlags, bool readingBody) {
  switch (code) {
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return {Kind::kCancelled};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return {Kind::kNameNotResolved};
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return {Kind::kConnectionRefused};
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return {readingBody ? Kind::kEndInBody : Kind::kEndBeforeResponse};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return {Kind::kMalformedResponse};
    default:
      break;
  }
  if (isTlsError(code)) return tlsFailure(code, tlsFlags);
  return {Kind::kPlatform, winhttpErrorText(code)};
}

}  // namespace pw::win
