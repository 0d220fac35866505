#ifndef PW_TESTS_PLATFORM_CRYPTO_VECTORS_H_
#define PW_TESTS_PLATFORM_CRYPTO_VECTORS_H_

#include <string_view>

// Keys and a signature made once by the `openssl` command line (OpenSSL
// 3.0), so that the Windows build, which has no such command under Wine,
// checks against the same bytes.
namespace pw::test::vectors {

// The key that made kSignatureByA, as `openssl genpkey` writes it.
inline constexpr std::string_view kKeyA = R"pem(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgcBTCfQttUBXjBe8D
f4aihd7vV8eZ30IyaVWFmR94br+hRANCAARcsbjv3PUH6SPcGOzYaRO000ZjlwUB
y7Mxl2qpVXQC/WPKVIT9wWg/QcIMbuPdU2SrZwkFpRzr36Vgf35KdfMW
-----END PRIVATE KEY-----
)pem";

// Its public half, as `openssl pkey -pubout` writes it.
inline constexpr std::string_view kPublicA = R"pem(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEXLG479z1B+kj3Bjs2GkTtNNGY5cF
AcuzMZdqqVV0Av1jylSE/cFoP0HCDG7j3VNkq2cJBaUc69+lYH9+SnXzFg==
-----END PUBLIC KEY-----
)pem";

// Another P-256 key.
inline constexpr std::string_view kPublicB = R"pem(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErl7Wcz9bhDPBSMGD2FXshQkc8+6d
wOCce/b0Fnzyp4vwDJrPO70buNkPBh5SMXVOEQSBZFiApFru2MXzAVVbUg==
-----END PUBLIC KEY-----
)pem";

// Key A without its public point (`openssl ec -no_public`, then `openssl pkcs8 -topk8 -nocrypt`).
inline constexpr std::string_view kKeyANoPublic = R"pem(-----BEGIN PRIVATE KEY-----
MEECAQAwEwYHKoZIzj0CAQYIKoZIzj0DAQcEJzAlAgEBBCBwFMJ9C21QFeMF7wN/
hqKF3u9Xx5nfQjJpVYWZH3huvw==
-----END PRIVATE KEY-----
)pem";

// Key A with the curve named inside the ECPrivateKey as well, as older tools write it.
inline constexpr std::string_view kKeyAWithCurve = R"pem(-----BEGIN PRIVATE KEY-----
MIGTAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBHkwdwIBAQQgcBTCfQttUBXjBe8D
f4aihd7vV8eZ30IyaVWFmR94br+gCgYIKoZIzj0DAQehRANCAARcsbjv3PUH6SPc
GOzYaRO000ZjlwUBy7Mxl2qpVXQC/WPKVIT9wWg/QcIMbuPdU2SrZwkFpRzr36Vg
f35KdfMW
-----END PRIVATE KEY-----
)pem";

// Key A in the SEC1 form (`openssl ec`).
inline constexpr std::string_view kKeyASec1 = R"pem(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIHAUwn0LbVAV4wXvA3+GooXe71fHmd9CMmlVhZkfeG6/oAoGCCqGSM49
AwEHoUQDQgAEXLG479z1B+kj3Bjs2GkTtNNGY5cFAcuzMZdqqVV0Av1jylSE/cFo
P0HCDG7j3VNkq2cJBaUc69+lYH9+SnXzFg==
-----END EC PRIVATE KEY-----
)pem";

// Key A encrypted with the password "x" (`openssl pkcs8 -topk8`).
inline constexpr std::string_view kKeyAEncrypted = R"pem(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgQGnfV3hFGCgICCAAw
DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEGnUXuq/Fe2AyKzSbaqhN6kEgZC1
YsKWgrS3aE6XxeT0whoBr7sI6FBU2qcchE2nk5wb6g2SWEs4WZQs3my2xxtnSQEj
Mo9KpMKPKbP0060WwcVIzMw5Aej5VAxd6WKkuVRQ1ADjKMmdrAZUI/0/PmqGjqxt
HuiiBltUq33hECcepCF+HwnB6MI8M3fUeRyf8bZJn+bkx7Ue787tyU5hmt1tfSM=
-----END ENCRYPTED PRIVATE KEY-----
)pem";

// The scalar of key A with the public point of key B.
inline constexpr std::string_view kMismatchedKey = R"pem(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgcBTCfQttUBXjBe8D
f4aihd7vV8eZ30IyaVWFmR94br+hRANCAASuXtZzP1uEM8FIwYPYVeyFCRzz7p3A
4Jx79vQWfPKni/AMms87vRu42Q8GHlIxdU4RBIFkWICkWu7YxfMBVVtS
-----END PRIVATE KEY-----
)pem";

// A P-384 public key.
inline constexpr std::string_view kPublicP384 = R"pem(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE3ucuusRLwXq1/SyDDmQiKRGv3QaYtYBL
pkbc27Qm6iYvGyJAmatuCKZVLtEYkD5Njwm3OJtw72/v7Zi8puW074rCZp8bforC
H2SrIQ/pqynZ/Xcup9qJxBixAeuW2VS2
-----END PUBLIC KEY-----
)pem";

// An RSA public key.
inline constexpr std::string_view kPublicRsa = R"pem(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC/TayBqbu9QwXK6kQNj8+25SXe
NPg8nivzQvqDs3t/1/1QZEwk4pLFD3hUyiEsjvk2Cfu4qiVj1mb7AnOFDzkxySrz
WquW+dIhDb3PAN47j7t68fykq01xX3yCmWSJFNW/tCrDMD0iJEcxDO3a6JAoiKtJ
+XYWC9vzSLWKqRZ7qwIDAQAB
-----END PUBLIC KEY-----
)pem";

// Key A public point compressed (`openssl ec -pubout -conv_form compressed`).
inline constexpr std::string_view kPublicACompressed = R"pem(-----BEGIN PUBLIC KEY-----
MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACXLG479z1B+kj3Bjs2GkTtNNGY5cF
AcuzMZdqqVV0Av0=
-----END PUBLIC KEY-----
)pem";

// `openssl dgst -sha256 -sign a.key` of kSignedMessage, in Base64.
inline constexpr std::string_view kSignedMessage = "{\"version\":\"1.4.0\"}\n";
inline constexpr std::string_view kSignatureByA = "MEQCIH7vdY2oCXBIQn9PkrVHa8Pw7KA1T/0iEfPpSSTT2gPkAiBPN4Yy7qGiNSvbyNs0CTTZOi4KuBpAGYEyV6I4ec4VWA==";

}  // namespace pw::test::vectors

#endif  // PW_TESTS_PLATFORM_CRYPTO_VECTORS_H_
