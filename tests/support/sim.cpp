#include "sim.h"

#include <algorithm>

namespace vandrik::support {

namespace {

// Whether `args` hold a -listen of their own, in any of the parser's forms.
bool listensOwn(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const std::string name = a.substr(0, a.find('='));
    return name == "-listen" || name == "--listen";
  });
}

}  // namespace

simulator startSimulator(const std::vector<std::string>& args) {
  return startChild({"vandrik-sim", simulatorBinary(), "ttyV0"}, args);
}

simulator startListeningSimulator(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  if (!listensOwn(args)) words = {"-listen", "127.0.0.1:0"};
  words.insert(words.end(), args.begin(), args.end());
  return startChild({"vandrik-sim", simulatorBinary(), "", "listening"}, words);
}

}  // namespace vandrik::support
