/*
 * Makes the errors that refuse a line flag's value; the two range checks return an empty error for
 * a value they accept.
 */
#include "lineflags.h"

namespace vandrik::options {

error checkBaud(int64_t baud) {
  if (baud < minBaud || baud > maxBaud) return newError("-baud must be between 1200 and 115200");
  return {};
}

error checkTimeout(duration timeout) {
  // Zero is refused, while exactly 10s still passes.
  if (timeout <= duration{0} || timeout > maxTimeout) {
    return newError("-timeout must be greater than zero and at most 10s");
  }
  return {};
}

error unknownRS485Mode() { return newError("-rs485 must be off, kernel, rts or rts-inverted"); }

error baudOnNetworkPort() {
  return newError("-baud does not apply to a network port: the server's own setting decides the rate");
}

error rs485OnNetworkPort() {
  return newError("-rs485 does not apply to a network port: the server turns its own transceiver");
}

}  // namespace vandrik::options
