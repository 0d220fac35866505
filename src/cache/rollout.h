#ifndef PW_CACHE_ROLLOUT_H_
#define PW_CACHE_ROLLOUT_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// Staged rollouts: a publisher offers a release to a share of the desktops
// first ("rollout" in release.json, a percentage) and raises the share as
// the release proves itself; 0 halts it. Each desktop decides for itself
// from its install id, so that any static file server can serve a staged
// release and the share that takes it is the same on every check.
namespace pw {

// The share of desktops that takes a release that names none.
inline constexpr int kFullRollout = 100;

// An installation's bucket for one release, 0 to 99: the first 8 bytes of
// SHA-256 of "<install id>:<add-in>:<version>", read as a big-endian
// number, modulo 100. Each version draws anew, so the same desktops are not
// always the first.
std::pair<int, Error> rolloutBucket(std::string_view installId, std::string_view app, std::string_view version);

// Whether an installation in `bucket` takes a release offered to `percent`
// of the desktops: exactly when the bucket is below the share, so that
// raising the share keeps every desktop that had it; an early one (a pilot
// ring's) takes every release at once.
inline bool takesRollout(int bucket, int percent, bool early) { return early || bucket < percent; }

// What a check decided on a staged release of another version than the
// active one.
struct RolloutDecision {
  std::string version;
  int percent = kFullRollout;  // the share the release is offered to
  int bucket = -1;             // this installation's; -1: not drawn (a release to everyone)
  bool taken = false;
};

// The answer of a check whose desktop has not had its turn: it names the
// version and the share it is offered to.
std::string notYetMessage(std::string_view version, int percent);

}  // namespace pw

#endif  // PW_CACHE_ROLLOUT_H_
