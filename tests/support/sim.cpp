/*
 * Starts the simulator through startChild, with ttyV0 as its link name.
 */
#include "sim.h"

namespace vandrik::support {

simulator startSimulator(const std::vector<std::string>& args) {
  return startChild({"vandrik-sim", simulatorBinary(), "ttyV0"}, args);
}

}  // namespace vandrik::support
