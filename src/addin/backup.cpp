#include "addin/backup.h"

#include <ctime>

namespace pw {

// The registration commands run on one task, so the shared result of
// std::localtime is safe to use here.
std::string backupPath(const std::string& path) {
  std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  char stamp[32] = "";
  if (local) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", local);
  return path + ".bak-" + stamp;
}

}  // namespace pw
