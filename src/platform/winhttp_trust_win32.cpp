/*
 * Checks a server's certificate against a private in-memory store of authorities in place of the
 * system's. The constructor fills the store; configureSecurity() makes WinHTTP let a handle's
 * certificate pass, and refusal() then judges it in this order: a chain can be built, its last
 * certificate is in the store, and the SSL policy accepts host name and dates. The first check
 * that fails gives the text of the refusal.
 */
#include "platform/winhttp_trust_win32.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <string_view>

#include "platform/http_client_common.h"
#include "platform/wide_win32.h"

namespace pw::win {
namespace {

std::string verify(std::string_view problem) { return http_detail::certificateRefused(std::string(problem)); }

using CertHolder = std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)>;
using ChainHolder = std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)>;

// The chain of `server` built with `roots` and the certificates the server
// sent; null when none could be built.
PCCERT_CHAIN_CONTEXT chainOf(PCCERT_CONTEXT server, HCERTSTORE roots) {
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  // The extra store only offers candidates for building the chain and gives no trust: a root that
  // the system does not know still marks the chain as untrusted.
  CertAddStoreToCollection(extra, roots, 0, 0);
  if (server->hCertStore) CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain);
  // With flag 0 the store's memory lasts until the certificate contexts still in use are freed, so
  // the chain outlives this close.
  CertCloseStore(extra, 0);
  return built ? chain : nullptr;
}

// The system's rules for a server's chain: its host name and its dates.
std::optional<std::string> policyRefusal(PCCERT_CHAIN_CONTEXT chain, const std::string& host) {
  std::wstring serverName = widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The caller has already matched the root to the chosen authorities, so the policy need not know
  // it.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A true result only says that the check could be made; the verdict is in status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return verify("certificate is invalid");
  }
  switch (static_cast<DWORD>(status.dwError)) {
    case 0:
      break;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return verify(http_detail::kHostMismatch);
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return verify(http_detail::kCertificateExpired);
    default:
      return verify("certificate is invalid");
  }
  const DWORD tolerated =
      CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // Tested before the mask, which would report an expired certificate as merely invalid. By
  // example, 0x20 (untrusted root) passes both lines, 0x21 is expired, and 0x28 leaves 0x8 (bad
  // signature) and is refused.
  if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) return verify(http_detail::kCertificateExpired);
  if (chain->TrustStatus.dwErrorStatus & ~tolerated) return verify("certificate is invalid");
  return std::nullopt;
}

}  // namespace

ChosenRoots::ChosenRoots(const std::vector<std::string>& certificates) {
  store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  int count = 0;
  for (const std::string& der : certificates) {
    // An entry that cannot be parsed is skipped: two good ones out of three leave loadError_
    // empty, while an empty list sets it.
    if (CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
  }
  if (count == 0) loadError_ = "no certificate authority could be read";
}

ChosenRoots::~ChosenRoots() {
  if (store_) CertCloseStore(store_, 0);
}

void ChosenRoots::configureSecurity(void* request) {
  // Wine's WinHTTP reports its own refusals without saying why: the
  // authority, the host name and the dates are checked by refusal().
  DWORD security =
      SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
}

std::optional<std::string> ChosenRoots::refusal(void* request, const std::string& host) const {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) {
    return verify("no certificate from the server");
  }
  // The query hands over a context that the caller must free.
  CertHolder serverCert(server, CertFreeCertificateContext);
  ChainHolder chain(chainOf(server, store_), CertFreeCertificateChain);
  if (!chain) return verify("certificate is invalid");
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // The last element is the root, or in an incomplete chain the highest certificate found;
  // policyRefusal() refuses the latter even if the store holds it.
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  PCCERT_CONTEXT ours = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (!ours) return verify(http_detail::kUnknownAuthority);
  CertFreeCertificateContext(ours);
  return policyRefusal(chain.get(), host);
}

}  // namespace pw::win
