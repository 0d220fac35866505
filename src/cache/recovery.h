#ifndef PW_CACHE_RECOVERY_H_
#define PW_CACHE_RECOVERY_H_

#include <string>

#include "base/logger.h"
#include "cache/layout.h"

// What a run that ended at any moment (a kill, a power cut) may have left in
// the cache, finished or removed: the one home of both rules.
//
// A version switch leaves, at each of its steps, either the recorded version
// complete under its name, or a complete copy of it beside that name: moved
// aside or staged while the two renames of a swap were under way. Anything
// else a run leaves is of no use to a later one.
namespace pw {

// Before the active version is loaded: when the version that "current.txt"
// names has no complete directory but its staged or its moved-aside copy is
// complete, puts that copy in its place (the staged one when both are, as it
// is the newer). Logs one line when it did. Removes nothing complete.
void recoverInterruptedSwap(const Layout& layout, Logger& log);

// Which leftovers may go: at the start nothing else runs, so temporary files
// in the active directory go too; after a check the service is serving, and
// a temporary file there may be an on-demand store under way.
enum class LeftoverScope { atStart, afterCheck };

// Removes what no run will use again: every directory under "versions" but
// `activeVersion`'s (staged and moved-aside copies, other versions; while
// "live" is active, the complete ones stay) and temporary files in the
// cache root and in the content directories. Never the active directory;
// never while a download or a switch runs (the caller holds the check's turn
// or runs before any check); nothing through a linked "versions". A failure
// to remove is logged and the rest goes on.
void removeLeftovers(const Layout& layout, const std::string& activeVersion, LeftoverScope scope, Logger& log);

}  // namespace pw

#endif  // PW_CACHE_RECOVERY_H_
