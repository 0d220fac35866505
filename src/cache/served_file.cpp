/*
 * Builds the immutable objects that stand for cached files, backed either by bytes in memory or by
 * an open file, and gives each its own number.
 */
#include "cache/served_file.h"

#include <atomic>
#include <utility>

#include "platform/sendable_file.h"

namespace pw {
namespace {

// fetch_add() returns the old value, so the first id is 1 and 0 remains the mark of an object not
// made here. Relaxed order suffices because only uniqueness matters.
uint64_t nextId() {
  static std::atomic<uint64_t> lastId{0};
  return lastId.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::shared_ptr<const ServedFile> ServedFile::make(std::shared_ptr<const std::string> bytes, std::string contentType) {
  auto file = std::make_shared<ServedFile>();
  file->bytes = std::move(bytes);
  file->contentType = std::move(contentType);
  file->id = nextId();
  return file;
}

std::shared_ptr<const ServedFile> ServedFile::open(std::shared_ptr<const SendableFile> opened, std::string contentType) {
  auto file = std::make_shared<ServedFile>();
  file->file = std::move(opened);
  file->contentType = std::move(contentType);
  file->id = nextId();
  return file;
}

uint64_t ServedFile::size() const { return file ? file->size() : bytes->size(); }

}  // namespace pw
