/*
 * Gives a pin mismatch one fixed user-facing text and any other failure its own reason.
 */
#include "kit/transport/QUICError.h"

namespace brindlet {

const std::string& QUICError::text() const {
  static const std::string pinMismatchText = "This computer\u2019s identity changed. Re-pair?";
  return case_ == Case::pinMismatch ? pinMismatchText : reason_;
}

}  // namespace brindlet
