// A flag error is told before anything is opened: exit 1, one line, and
// neither the device nor the serial server was touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace vandrik::gateway_test {
namespace {

using namespace std::chrono_literals;

// A listener of the test's own standing for a serial server: whether the
// gateway connected to it shows in its accept queue.
struct server {
  int fd = -1;
  uint16_t port = 0;
  server() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~server() { close(fd); }
  bool connectedTo() const {
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }
};

struct flagCase {
  std::string name;
  std::vector<std::string> args;  // "DEVICE" and "SERVER" stand for the line
  std::string error;              // the line after "vandrik-gateway: "
};

class flagErrors : public testing::TestWithParam<flagCase> {};

TEST_P(flagErrors, refusedBeforeTheLineIsOpened) {
  const flagCase& c = GetParam();
  // A device that does not exist: opened first, it would say so instead.
  const std::string device = "/tmp/vandrik-gateway-no-such-device-" + std::to_string(getpid());
  server srv;
  std::vector<std::string> words = support::gatewayCommand();
  for (std::string a : c.args) {
    if (a == "DEVICE") a = device;
    if (a.find("SERVER") != std::string::npos) a.replace(a.find("SERVER"), 6, "127.0.0.1:" + std::to_string(srv.port));
    words.push_back(a);
  }
  const support::processResult r =
      support::runProgram(words.front(), std::vector(words.begin() + 1, words.end()), 20s);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "vandrik-gateway: " + c.error + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(srv.connectedTo()) << "the serial server was connected to";
}

INSTANTIATE_TEST_SUITE_P(
    gateway, flagErrors,
    testing::Values(
        flagCase{"baudLow", {"-port", "DEVICE", "-baud", "1199"}, "-baud must be between 1200 and 115200"},
        flagCase{"baudHigh", {"-port", "DEVICE", "-baud=115201"}, "-baud must be between 1200 and 115200"},
        flagCase{"baudWord", {"-port", "DEVICE", "-baud", "fast"},
                 "invalid value \"fast\" for flag -baud: parse error"},
        flagCase{"listenNoPort", {"-port", "DEVICE", "-listen", "127.0.0.1"},
                 "-listen \"127.0.0.1\": want HOST:PORT"},
        flagCase{"listenPortRange", {"-port", "DEVICE", "-listen", "127.0.0.1:65536"},
                 "-listen \"127.0.0.1:65536\": port must be a number from 0 to 65535"},
        flagCase{"unitsOver255", {"-port", "DEVICE", "-units", "1,256"},
                 "-units: \"256\" is not a unit (0 to 255) or a range FIRST-LAST"},
        flagCase{"unitsDescending", {"-port", "DEVICE", "-units", "5-3"}, "-units: range 5-3 must be ascending"},
        flagCase{"unitsEmptyItem", {"-port", "DEVICE", "-units", "1,,2"},
                 "-units: \"\" is not a unit (0 to 255) or a range FIRST-LAST"},
        flagCase{"gapOver1s", {"-port", "DEVICE", "-gap", "1001ms"}, "-gap must be between 0s and 1s"},
        flagCase{"maxClients0", {"-port", "DEVICE", "-max-clients", "0"},
                 "-max-clients must be between 1 and 1024"},
        flagCase{"maxClients1025", {"-port", "DEVICE", "-max-clients", "1025"},
                 "-max-clients must be between 1 and 1024"},
        flagCase{"timeout0", {"-port", "DEVICE", "-timeout", "0s"},
                 "-timeout must be greater than zero and at most 10s"},
        flagCase{"rs485Word", {"-port", "DEVICE", "-rs485", "auto"},
                 "-rs485 must be off, kernel, rts or rts-inverted"},
        flagCase{"unknownFlag", {"-port", "DEVICE", "-bogus"}, "flag provided but not defined: -bogus"},
        // A flag given twice: not the first replaced by the second, which
        // here is a serial server the gateway would connect to.
        flagCase{"portTwice", {"-port", "DEVICE", "-port", "rtu+tcp://SERVER"}, "flag provided twice: -port"},
        flagCase{"portTwiceAtTheServer", {"-port", "rtu+tcp://SERVER", "--port=rtu+tcp://SERVER"},
                 "flag provided twice: -port"},
        flagCase{"unitsTwice", {"-port", "rtu+tcp://SERVER", "-units", "1", "-units", "2"},
                 "flag provided twice: -units"},
        flagCase{"strayArgument", {"-port", "DEVICE", "stray"}, "unexpected arguments: [stray]"},
        flagCase{"noPort", {"-timeout", "1s"}, "-port is required"},
        flagCase{"tcpPort", {"-port", "tcp://SERVER"},
                 "-port must be a serial device or rtu+tcp://HOST:PORT: the line behind the gateway "
                 "carries RTU frames"},
        flagCase{"baudOverNetwork", {"-port", "rtu+tcp://SERVER", "-baud", "9600"},
                 "-baud does not apply to a network port: the server's own setting decides the rate"},
        flagCase{"rs485OverNetwork", {"-port", "rtu+tcp://SERVER", "-rs485", "rts"},
                 "-rs485 does not apply to a network port: the server turns its own transceiver"},
        flagCase{"badListenOverNetwork", {"-port", "rtu+tcp://SERVER", "-listen", "localhost"},
                 "-listen \"localhost\": want HOST:PORT"}),
    [](const testing::TestParamInfo<flagCase>& info) { return info.param.name; });

// The contrast that makes the table above mean something: with good flags
// the same device is opened, and its failure is what is told.
TEST(gatewayStart, aMissingDeviceIsToldAsTheOpenFailure) {
  const std::string device = "/tmp/vandrik-gateway-no-such-device-" + std::to_string(getpid());
  std::vector<std::string> words = support::gatewayCommand();
  words.insert(words.end(), {"-port", device, "-listen", "127.0.0.1:0"});
  const support::processResult r =
      support::runProgram(words.front(), std::vector(words.begin() + 1, words.end()), 20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vandrik-gateway: open " + device + ": no such file or directory\n");
}

TEST(gatewayStart, aServerThatIsThereIsConnectedTo) {
  server srv;
  std::vector<std::string> words = support::gatewayCommand();
  // The gateway listens on a port the test holds already: it connects to
  // the line first, then fails to listen and says so.
  words.insert(words.end(), {"-port", "rtu+tcp://127.0.0.1:" + std::to_string(srv.port), "-listen",
                             "127.0.0.1:" + std::to_string(srv.port)});
  const support::processResult r =
      support::runProgram(words.front(), std::vector(words.begin() + 1, words.end()), 20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("vandrik-gateway: listen 127.0.0.1:" + std::to_string(srv.port) + ": "))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(srv.connectedTo());
}

}  // namespace
}  // namespace vandrik::gateway_test
