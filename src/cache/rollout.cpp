/*
 * Draws an installation's bucket for a staged release from a hash, and words the answer for a
 * desktop still waiting.
 */
#include "cache/rollout.h"

#include <cstdint>

#include "base/format.h"
#include "platform/crypto.h"

namespace pw {

std::pair<int, Error> rolloutBucket(std::string_view installId, std::string_view app, std::string_view version) {
  std::string key;
  key.append(installId).append(":").append(app).append(":").append(version);
  auto [digest, err] = crypto::sha256(key);
  if (err) return {0, err};
  uint64_t n = 0;
  // Eight bytes exactly fill n; if they read as 1234, the bucket is 34.
  for (size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  return {static_cast<int>(n % 100), Error()};
}

std::string notYetMessage(std::string_view version, int percent) {
  return format("新版本 %s 正在分批发布（%d%%），本机尚未轮到", version, percent);
}

}  // namespace pw
