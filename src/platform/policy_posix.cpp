#include "platform/fs.h"
#include "platform/policy.h"

namespace pw {
namespace {

// The machine-wide file: absent means no policy.
class PolicyFile : public PolicySource {
 public:
  std::vector<PolicyScope> scopes() override {
    const std::string path(kPolicyFilePath);
    auto [bytes, err] = fs::readFile(path);
    if (!err) return {readPolicyJson(path, bytes)};
    PolicyScope scope;
    scope.where = path;
    if (!isNotExist(err)) scope.err = err;
    return {scope};
  }
};

}  // namespace

std::unique_ptr<PolicySource> systemPolicySource() { return std::make_unique<PolicyFile>(); }

}  // namespace pw
