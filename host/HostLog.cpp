/*
 * Hands out the host's loggers, one per category. Each function builds its logger as a
 * function-local static on its first call, which C++ initializes exactly once even when threads
 * race, and then returns that same object for the rest of the program.
 */
#include "host/HostLog.h"

namespace brindlet::host {

const platform::Logger& transportLog() {
  static const platform::Logger logger(hostLogSubsystem, "transport");
  return logger;
}

const platform::Logger& sessionLog() {
  static const platform::Logger logger(hostLogSubsystem, "session");
  return logger;
}

const platform::Logger& encoderLog() {
  static const platform::Logger logger(hostLogSubsystem, "encoder");
  return logger;
}

const platform::Logger& interfaceLog() {
  static const platform::Logger logger(hostLogSubsystem, "interface");
  return logger;
}

const platform::Logger& updatesLog() {
  static const platform::Logger logger(hostLogSubsystem, "updates");
  return logger;
}

const platform::Logger& lifecycleLog() {
  static const platform::Logger logger(hostLogSubsystem, "lifecycle");
  return logger;
}

}  // namespace brindlet::host
