#include "platform/system_error.h"

namespace pw {

std::string systemErrorText(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace pw
