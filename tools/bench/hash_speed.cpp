// hash: how fast the platform's SHA-256 runs on one core, fed in pieces as
// a download arrives. Prints "mb_per_s R mib M seconds S".
#include <chrono>
#include <cstdio>
#include <string>

#include "base/flags.h"
#include "commands.h"
#include "platform/crypto.h"

namespace pw::bench {

int runHash(const std::vector<std::string>& args) {
  FlagSet flags("hash");
  int64_t& mib = flags.defineInt("mib", 1024, "how many MiB to hash (at most; the time limit may end it first)");
  int64_t& pieceKib = flags.defineInt("piece-kib", 1024, "bytes per update, in KiB");
  int64_t& limitS = flags.defineInt("limit-s", 10, "the longest run, in seconds");
  if (flags.parse(args) || mib <= 0 || pieceKib <= 0 || limitS <= 0) return 2;

  std::string piece(static_cast<size_t>(pieceKib) * 1024, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 % 251);
  const uint64_t total = static_cast<uint64_t>(mib) << 20;
  crypto::Sha256 warm;  // loads the library outside the timed part
  warm.update(piece);
  if (Error err = warm.finish().second) {
    std::fprintf(stderr, "hash: %s\n", err.text().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(limitS);
  crypto::Sha256 h;
  uint64_t done = 0;
  while (done < total && std::chrono::steady_clock::now() < limit) {
    h.update(piece);
    done += piece.size();
  }
  auto [digest, err] = h.finish();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "hash: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("mb_per_s %.0f mib %llu seconds %.3f digest_byte %u\n", done / 1e6 / s,
              static_cast<unsigned long long>(done >> 20), s, static_cast<unsigned>(digest[0]));
  return 0;
}

}  // namespace pw::bench
