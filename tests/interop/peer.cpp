#include "peer.h"

#ifndef LIBMODBUS_PEER_BIN
#error "LIBMODBUS_PEER_BIN must be defined by the build"
#endif

namespace vandrik::support {

modbusPeer startPeer(const std::vector<std::string>& args) {
  // libmodbus is connected and the bridge ready when the link appears.
  return startChild({"libmodbus-peer", LIBMODBUS_PEER_BIN, "ttyP0"}, args);
}

}  // namespace vandrik::support
