#ifndef PW_CACHE_SERVED_FILE_H_
#define PW_CACHE_SERVED_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace pw {

class SendableFile;

// A cached file as the service hands it out: its bytes held in memory, or,
// too big to hold, the open file itself (sent from there, never read whole),
// with its content type. Never changed once made; `id` tells it from every
// other one made in this process (a caller may keep what it derived from it
// under that number).
struct ServedFile {
  std::shared_ptr<const std::string> bytes;  // null when sent from `file`
  std::shared_ptr<const SendableFile> file;
  std::string contentType;
  uint64_t id = 0;

  static std::shared_ptr<const ServedFile> make(std::shared_ptr<const std::string> bytes, std::string contentType);
  static std::shared_ptr<const ServedFile> open(std::shared_ptr<const SendableFile> file, std::string contentType);
  uint64_t size() const;
};

}  // namespace pw

#endif  // PW_CACHE_SERVED_FILE_H_
