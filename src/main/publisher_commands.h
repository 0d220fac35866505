#ifndef PW_MAIN_PUBLISHER_COMMANDS_H_
#define PW_MAIN_PUBLISHER_COMMANDS_H_

#include <string>
#include <vector>

#include "addin/commands.h"
#include "base/error.h"

// The publisher's commands: making a signing key and publishing a signed
// release of the add-in's files. They run where the publisher works (Linux
// or Windows) and touch nothing of a service's cache.
namespace pw {

// keygen -out NAME: a new ECDSA P-256 key, NAME.key (the private key,
// unencrypted PKCS#8 PEM, readable by its owner only) and NAME.pub (the
// public key, SubjectPublicKeyInfo PEM). Existing files are never replaced.
Error cmdKeygen(const std::vector<std::string>& args);
Error cmdKeygen(const std::vector<std::string>& args, const CommandStreams& streams);

// release -dir DIR -version V -key NAME.key [-key OTHER.key] [-seq N]
// [-app A] [-channel C] [-rollout P]: from the add-in's files in DIR, writes
// version.json, filelist.json, release.json and release.json.sig into DIR,
// each atomically, version.json last. Every -key signs. The sequence number
// is one above that of DIR's previous release.json unless -seq gives it.
// -rollout offers the release to P percent of the clients (0 to 100, by
// default all): raising it is releasing the same folder again.
// Every check runs before the first write; a failed write puts back what
// was there.
Error cmdRelease(const std::vector<std::string>& args);
Error cmdRelease(const std::vector<std::string>& args, const CommandStreams& streams);

}  // namespace pw

#endif  // PW_MAIN_PUBLISHER_COMMANDS_H_
