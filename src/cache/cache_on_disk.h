#ifndef PW_CACHE_CACHE_ON_DISK_H_
#define PW_CACHE_CACHE_ON_DISK_H_

#include <cstdint>
#include <string>
#include <vector>

// The cache as the disk holds it, read without changing anything, for the
// commands that tell a person about it while no service may run: what a
// service would serve if it started now, and whether each version's files
// are still the ones its download stored.
namespace pw {

class Layout;

// What a service starting now would serve from the cache.
struct ServedOnDisk {
  std::string recorded;  // the version "current.txt" names; "" for none
  std::string version;   // the version served: `recorded` when complete, else "" ("live")
  std::string dir;       // its content directory
  bool complete = false;  // false for "live"
  uint64_t sequence = 0;  // the served release's sequence number; 0 for none
};
ServedOnDisk servedOnDisk(const Layout& layout);

// One listed file of a version against its record and manifest.
struct FileOnDisk {
  enum class State {
    kOk,       // size and SHA-256 as the manifest lists them
    kPresent,  // there, but no manifest says what it should hold
    kChanged,  // other size or other bytes than listed
    kMissing,  // not there, or not readable
  };
  std::string path;  // its request path
  State state = State::kMissing;
};
// "ok", "present", "changed", "missing".
const char* fileStateWord(FileOnDisk::State state);

struct VersionOnDisk {
  std::string name;  // the directory's name under "versions"
  std::string dir;
  bool complete = false;
  bool active = false;   // the one "current.txt" names
  bool recorded = false;  // its files' record could be read
  uint64_t sequence = 0;  // its release's sequence number; 0 for none
  std::vector<FileOnDisk> files;  // in the record's order
};
// Every directory under "versions", in name order, each listed file looked
// at and, where the manifest lists it, read and hashed.
std::vector<VersionOnDisk> versionsOnDisk(const Layout& layout);

}  // namespace pw

#endif  // PW_CACHE_CACHE_ON_DISK_H_
