// Commands whose relay operations are not built yet. They fail plainly
// rather than pretend; each moves to a file of its own when it is built.
#include "commands.h"

namespace vandrik::relay {
namespace {
error notBuilt(const char* command) {
  return errorf("the {} command is not built yet", command);
}
}  // namespace

error runSequence(const words&, std::FILE*) { return notBuilt("sequence"); }

}  // namespace vandrik::relay
