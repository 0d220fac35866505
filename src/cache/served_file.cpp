#include "cache/served_file.h"

#include <atomic>
#include <utility>

namespace pw {

std::shared_ptr<const ServedFile> ServedFile::make(std::shared_ptr<const std::string> bytes, std::string contentType) {
  static std::atomic<uint64_t> lastId{0};
  auto file = std::make_shared<ServedFile>();
  file->bytes = std::move(bytes);
  file->contentType = std::move(contentType);
  file->id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
  return file;
}

}  // namespace pw
