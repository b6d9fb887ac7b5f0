// A name with several addresses, the first of which drops packets: the
// built tool against the simulator, in a network and mount namespace of
// the test's own. There /etc/hosts is the test's (module.test is [::1],
// then 127.0.0.1), /etc/gai.conf is empty so that glibc keeps its default
// order, and a firewall rule drops TCP to [::1], as a network that routes
// IPv6 nowhere would; the simulator serves on 127.0.0.1. No lookup leaves
// the namespace, and nothing but loopback is there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using words = std::vector<std::string>;

// $1: the test's directory, $2: the simulator; the rest: vandrik's command.
// Each run prints "== NAME", what it wrote (both streams), "exit N".
const char* const script = R"(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
dir=$1 sim=$2
shift 2
ip link set lo up
mount --bind "$dir/hosts" /etc/hosts
if [ -e /etc/gai.conf ]; then mount --bind "$dir/gai.conf" /etc/gai.conf; fi
nft add table inet vandrik_test
nft add chain inet vandrik_test input '{ type filter hook input priority 0; }'
nft add rule inet vandrik_test input ip6 daddr ::1 tcp dport 1500-1509 drop
# Bounded even if this shell is killed before its trap runs. In the
# foreground: otherwise timeout follows the TERM it passes on with a CONT,
# which can cancel the stop that a sanitizer's leak check at exit waits
# for, and the simulator then never ends.
timeout --foreground 60 "$sim" -listen 127.0.0.1:1502 -framing mbap -coils 0x05 >"$dir/sim.out" 2>&1 &
simulator=$!
trap 'kill $simulator 2>/dev/null || true; wait' EXIT
i=0
until grep -q '^listening ' "$dir/sim.out"; do
  i=$((i + 1))
  if [ $i -ge 200 ]; then echo "the simulator did not start:" >&2; cat "$dir/sim.out" >&2; exit 3; fi
  sleep 0.05
done
set +e
echo "== order"; getent ahosts module.test | awk '$2 == "STREAM" { print $1 }'
echo "== dropped"; "$@" status -port 'tcp://[::1]:1502' -timeout 300ms 2>&1; echo "exit $?"
echo "== named"; "$@" status -port tcp://module.test:1502 -timeout 5s -trace 2>&1; echo "exit $?"
echo "== unserved"; "$@" status -port tcp://module.test:1503 -timeout 1s -trace 2>&1; echo "exit $?"
)";

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The script's output by section: "== NAME" lines start each.
std::map<std::string, std::string> sections(const std::string& out) {
  std::map<std::string, std::string> got;
  std::string* into = nullptr;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.starts_with("== ")) {
      into = &got[line.substr(3)];
    } else if (into != nullptr) {
      *into += line + "\n";
    }
  }
  return got;
}

TEST(NetworkNames, AFirstAddressThatDropsGivesWayToTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "a network and mount namespace of its own needs root";
  const support::processResult probe = support::runProgram("/usr/bin/unshare", {"-m", "-n", "true"}, 10s);
  if (probe.exitCode != 0) GTEST_SKIP() << "no network or mount namespace here: " << probe.err;
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nft is missing: bash scripts/setup.sh installs nftables";

  char name[] = "/tmp/vandrik-names-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::filesystem::path dir = name;
  struct removal {
    std::filesystem::path dir;
    ~removal() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  writeFile(dir / "hosts", "::1 module.test\n127.0.0.1 module.test\n");
  writeFile(dir / "gai.conf", "");

  words args = {"-m", "-n", "/bin/sh", "-c", script, "sh", dir.string(), support::simulatorBinary()};
  for (const std::string& w : support::vandrikCommand()) args.push_back(w);
  const support::processResult r = support::runProgram("/usr/bin/unshare", args, 60s);
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  std::map<std::string, std::string> got = sections(r.out);

  // What the test stands on: the resolver gives [::1] first, and the
  // firewall makes it silent, not refused.
  ASSERT_EQ(got["order"], "::1\n127.0.0.1\n");
  const std::string silent = "connect [::1]:1502: timed out";
  EXPECT_EQ(got["dropped"], "vandrik: normal attempt: " + silent +
                                "; plain retry (no parser to clear over Modbus TCP): " + silent + "\nexit 1\n");

  // The second address wins the first attempt; the first, abandoned, is no
  // failure.
  const std::string& named = got["named"];
  EXPECT_TRUE(named.ends_with("relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\nexit 0\n")) << named;
  EXPECT_NE(named.find(" ms resolve module.test: [::1]:1502 127.0.0.1:1502\n"), std::string::npos) << named;
  EXPECT_NE(named.find(" ms connect 127.0.0.1:1502 from port "), std::string::npos) << named;
  EXPECT_EQ(named.find("failed"), std::string::npos) << named;

  // Nothing serves: 127.0.0.1 refuses once it starts, [::1] times out at
  // the attempt's end, and the error is that last one's.
  const std::string& unserved = got["unserved"];
  const std::string refused = " ms connect 127.0.0.1:1503 failed: connection refused\n";
  const std::string timedOut = " ms connect [::1]:1503 failed: timed out\n";
  EXPECT_NE(unserved.find(refused), std::string::npos) << unserved;
  EXPECT_NE(unserved.find(timedOut), std::string::npos) << unserved;
  EXPECT_LT(unserved.find(refused), unserved.find(timedOut)) << unserved;
  const std::string last = "connect [::1]:1503: timed out";
  EXPECT_TRUE(unserved.ends_with("vandrik: normal attempt: " + last +
                                 "; plain retry (no parser to clear over Modbus TCP): " + last + "\nexit 1\n"))
      << unserved;
}

}  // namespace
}  // namespace vandrik
