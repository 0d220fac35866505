#ifndef PW_CACHE_SERVED_FILE_H_
#define PW_CACHE_SERVED_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace pw {

// A cached file as the service hands it out: its bytes and content type.
// Never changed once made; `id` tells it from every other one made in this
// process (a caller may keep what it derived from it under that number).
struct ServedFile {
  std::shared_ptr<const std::string> bytes;
  std::string contentType;
  uint64_t id = 0;

  static std::shared_ptr<const ServedFile> make(std::shared_ptr<const std::string> bytes, std::string contentType);
  uint64_t size() const { return bytes->size(); }
};

}  // namespace pw

#endif  // PW_CACHE_SERVED_FILE_H_
