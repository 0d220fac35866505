/*
 * Checks bytes against their manifest entry, size before hash, so a wrong length is refused
 * without any hashing.
 */
#include "cache/listed_bytes.h"

#include "base/format.h"
#include "platform/crypto.h"

namespace pw {

const Error errNotAsListed = newError("与发布清单不符");

Error checkListedBytes(const ReleaseFile& file, std::string_view bytes) {
  if (bytes.size() > file.size) return errorf("%w：长于清单所列的 %d 字节", errNotAsListed, file.size);
  if (bytes.size() < file.size) {
    return errorf("%w：只有 %d 字节，清单所列为 %d 字节", errNotAsListed, bytes.size(), file.size);
  }
  auto [digest, err] = crypto::sha256(bytes);
  // Passed on without errNotAsListed, so that JobRunner::finish() counts it as a storing failure,
  // not an upstream one.
  if (err) return err;
  if (digest != file.sha256) return errorf("%w：SHA-256 不同", errNotAsListed);
  return Error();
}

}  // namespace pw
