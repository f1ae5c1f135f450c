#pragma once

#include <string_view>

namespace brindlet {

// Whether `host` can name a relay: a DNS name (labels of letters, digits, "-" and "_", at
// most 63 bytes each and 253 in all, an optional final dot), which covers IPv4 addresses, or
// an IPv6 address without a zone. Anything else (a NUL, blanks, "%", "/", an empty label)
// names no host and is never handed to the resolver.
bool isRelayHostName(std::string_view host);

}  // namespace brindlet
