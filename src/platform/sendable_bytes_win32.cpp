#include "platform/sendable_bytes.h"

namespace pw {

// Windows sends bytes that are held in memory with an ordinary write; the
// server keeps doing so.
std::shared_ptr<const SendableBytes> SendableBytes::copyOf(std::string_view) { return nullptr; }

SendableBytes::~SendableBytes() = default;

SendableBytes::Progress SendableBytes::sendWithHead(intptr_t, std::string_view, size_t sent) const {
  return Progress{sent, false, std::make_error_code(std::errc::operation_not_supported)};
}

}  // namespace pw
