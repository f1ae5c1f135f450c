#pragma once

#include <stdexcept>
#include <string>

namespace brindlet::platform {

// A DNS-SD operation the Avahi daemon or client library refused; the text is Avahi's, and
// reason() says it as a person at this computer reads it ("avahi-daemon is not running").
class DNSSDError : public std::runtime_error {
 public:
  explicit DNSSDError(const std::string& what, std::string reason = {})
      : std::runtime_error(what), reason_(std::move(reason)) {}
  std::string reason() const { return reason_.empty() ? std::string(what()) : reason_; }

 private:
  std::string reason_;
};

}  // namespace brindlet::platform
