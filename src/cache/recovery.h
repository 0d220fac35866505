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

// Removes what no run will use again: every directory under "versions" but
// `activeVersion`'s (staged and moved-aside copies, other versions; while
// "live" is active, the complete ones stay) and temporary files in the
// cache root and, while a version is active, in "live", which no store
// writes into then. Never the active directory; never while a download or a
// switch runs (the caller holds the check's turn or runs before any check);
// nothing through a linked "versions". A failure to remove is logged and the
// rest goes on.
void removeLeftovers(const Layout& layout, const std::string& activeVersion, Logger& log);

// Removes the temporary files that interrupted stores of other runs left in
// the active content directory ("live" when `activeVersion` is empty). It
// lists every directory of the version, so it runs off the way to the first
// answer, once per start, while no store into that directory runs (the
// caller holds them off) and within the check's turn. Temporary names are
// never served, so requests need not wait for it.
void removeInterruptedStores(const Layout& layout, const std::string& activeVersion, Logger& log);

}  // namespace pw

#endif  // PW_CACHE_RECOVERY_H_
