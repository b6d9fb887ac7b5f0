// -json against the simulator: every line on standard output is one JSON
// object that a real parser reads, it says what the text line of the same
// run says, and a failure ends standard output with an error object whose
// kind a script can branch on, beside the unchanged error line.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/pty.h"
#include "support/sim.h"
#include "vandrik/os/fd.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startListeningSimulator;
using support::startSimulator;
using words = std::vector<std::string>;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of standard output, each parsed; a line that is not one JSON
// object fails the test. Standard output must end with a line feed.
std::vector<json> objectsOf(const std::string& out) {
  std::vector<json> objects;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
  for (const std::string& line : linesOf(out)) {
    const json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    EXPECT_TRUE(parsed.is_object()) << "not an object: " << line;
    if (parsed.is_object()) objects.push_back(parsed);
  }
  return objects;
}

std::string onOff(const json& b) { return b.get<bool>() ? "ON" : "OFF"; }
std::string trueFalse(const json& b) { return b.get<bool>() ? "true" : "false"; }

std::string stateWords(const json& relays) {
  std::string text;
  EXPECT_EQ(relays.size(), 4u) << relays.dump();
  for (size_t k = 0; k < relays.size(); ++k) {
    text += fmt::format("{}relay_{}={}", k == 0 ? "" : " ", k + 1, onOff(relays[k]));
  }
  return text;
}

std::string baudWord(const json& o) {
  return o.at("baud").is_null() ? "" : fmt::format("baud={} ", o.at("baud").get<int64_t>());
}

// The text line an object stands for, made from its fields alone: the
// text form's own wording, written out again here.
std::string textOf(const json& o) {
  const std::string event = o.at("event").get<std::string>();
  if (event == "states") return stateWords(o.at("relays"));
  if (event == "set") {
    EXPECT_TRUE(o.at("verified").get<bool>());
    return fmt::format("relay_{}: on={} verified", o.at("relay").get<uint64_t>(), trueFalse(o.at("on")));
  }
  if (event == "temporary") {
    EXPECT_TRUE(o.at("verified").get<bool>());
    const int64_t ms = o.at("restore_after_ms").get<int64_t>();
    EXPECT_EQ(ms % 1000, 0) << "the runs here hold whole seconds";
    return fmt::format("relay_{}: temporary on={} verified; restoring on={} in {}s",
                       o.at("relay").get<uint64_t>(), trueFalse(o.at("on")),
                       trueFalse(o.at("restore_on")), ms / 1000);
  }
  if (event == "restored") {
    return fmt::format("relay_{}: restored on={} and verified", o.at("relay").get<uint64_t>(),
                       trueFalse(o.at("on")));
  }
  if (event == "original") return "original: " + stateWords(o.at("relays"));
  if (event == "normalizing") return "normalizing all relays to " + onOff(o.at("on"));
  if (event == "cycle") {
    return fmt::format("cycle {}/{}: {} 1 -> 2 -> 3 -> 4", o.at("cycle").get<uint64_t>(),
                       o.at("cycles").get<uint64_t>(), onOff(o.at("on")));
  }
  if (event == "switched") {
    return fmt::format("relay_{}={}", o.at("relay").get<uint64_t>(), onOff(o.at("on")));
  }
  if (event == "sequence_restored") return "original relay states restored and verified";
  if (event == "detected") {
    const bool diustou = !o.at("vendor").is_null();
    if (diustou) {
      EXPECT_EQ(o.at("vendor"), "diustou");
    }
    return fmt::format("detected: {}port={} {}address={}", diustou ? "vendor=diustou " : "",
                       o.at("port").get<std::string>(), baudWord(o), o.at("address").get<uint64_t>());
  }
  if (event == "no_response") {
    return fmt::format("{}no_response status_error={} discovery_error={}", baudWord(o),
                       o.at("status_error").get<std::string>(),
                       o.at("discovery_error").get<std::string>());
  }
  if (event == "found") {
    if (o.at("relays").is_null()) {
      return fmt::format("found: address={} exception=0x{:02x}", o.at("address").get<uint64_t>(),
                         o.at("exception_code").get<int>());
    }
    return fmt::format("found: address={} {}", o.at("address").get<uint64_t>(),
                       stateWords(o.at("relays")));
  }
  if (event == "scanned") {
    // The text rounds the time to a tenth of a second.
    const uint64_t asked = o.at("asked").get<uint64_t>();
    const uint64_t refused = o.at("refused").get<uint64_t>();
    const std::string refusals =
        refused == 0 ? "" : fmt::format(", {} {} refused", refused, refused == 1 ? "reply" : "replies");
    return fmt::format("scanned {} {} in {:.1f}s: {} found{}", asked,
                       asked == 1 ? "address" : "addresses",
                       static_cast<double>(o.at("took_ms").get<int64_t>()) / 1000.0,
                       o.at("found").get<uint64_t>(), refusals);
  }
  ADD_FAILURE() << "an event this test does not know: " << o.dump();
  return "";
}

// Each command, run twice on a fresh simulator of the same settings, once
// as text and once with -json: line for line, the objects say what the
// text says, and nothing else is on standard output.
TEST(Json, EachCommandsObjectsCarryItsTextLines) {
  struct row {
    words sim;
    words command;  // -port follows
    size_t lines;
  };
  const row rows[] = {
      {{"-coils", "0x05"}, {"status"}, 1},
      {{"-coils", "0x05"}, {"set", "-relay", "2", "-on", "-confirm"}, 1},
      {{"-coils", "0x05"}, {"set", "-relay", "3", "-confirm"}, 1},
      {{"-coils", "0x05"}, {"set-temporary", "-relay", "1", "-restore-after", "1s", "-confirm"}, 2},
      {{"-coils", "0x0a"}, {"sequence", "-cycles", "1", "-step-delay", "200ms", "-confirm"}, 13},
      {{"-coils", "0x03"}, {"probe", "-timeout", "1s"}, 2},
      {{"-address", "3,17", "-coils", "0x05", "-fault", "exception/17", "-exception-code", "2"},
       {"scan", "-addresses", "1-3,17", "-timeout", "300ms"},
       3},
      // 17 answers 300 ms into 18's wait, which passes its reply over:
      // the count of refusals in both forms.
      {{"-address", "3,17,18", "-coils", "0x05", "-fault", "delay/17", "-delay", "900ms"},
       {"scan", "-addresses", "3,17,18", "-timeout", "600ms"},
       3},
      // A rate without an answer, then the Diustou query finds the module.
      {{"-baud", "38400", "-diustou", "-diustou-address", "7", "-coils", "0x09"},
       {"probe", "-timeout", "1s"},
       3},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} against {}", fmt::join(c.command, " "), fmt::join(c.sim, " ")));
    processResult text, asJson;
    {
      simulator sim = startSimulator(c.sim);
      words args = c.command;
      args.insert(args.end(), {"-port", sim.link});
      text = runVandrik(args, 60s);
    }
    simulator sim = startSimulator(c.sim);
    words args = c.command;
    args.insert(args.end(), {"-port", sim.link, "-json"});
    asJson = runVandrik(args, 60s);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    ASSERT_EQ(asJson.exitCode, 0) << asJson.err;
    EXPECT_EQ(asJson.err, "");

    // The link is a path of the simulator's own: each run's port in its text.
    const std::vector<std::string> textLines = linesOf(text.out);
    const std::vector<json> objects = objectsOf(asJson.out);
    ASSERT_EQ(textLines.size(), c.lines) << text.out;
    ASSERT_EQ(objects.size(), textLines.size()) << asJson.out;
    for (size_t i = 0; i < objects.size(); ++i) {
      std::string want = textLines[i];
      if (objects[i].at("event") == "detected") {
        EXPECT_EQ(objects[i].at("port"), sim.link);
        const std::string first = "port=";
        const size_t at = want.find(first);
        ASSERT_NE(at, std::string::npos) << want;
        want.replace(at + first.size(), want.find(' ', at) - at - first.size(), sim.link);
      }
      if (objects[i].at("event") == "scanned") {
        // Two runs take their own time: all but it must agree.
        const std::string made = textOf(objects[i]);
        const auto withoutTime = [](const std::string& line) {
          return line.substr(0, line.find(" in ")) + line.substr(line.find(':'));
        };
        EXPECT_EQ(withoutTime(made), withoutTime(want)) << objects[i].dump();
        continue;
      }
      EXPECT_EQ(textOf(objects[i]), want) << objects[i].dump();
    }
  }
}

// On a network port, probe's objects have no rate: baud is null.
TEST(Json, ProbeOnANetworkPortHasNoRate) {
  simulator sim = startListeningSimulator({"-framing", "mbap", "-coils", "0x06"});
  const std::string port = "tcp://" + sim.link;
  const processResult r = runVandrik({"probe", "-port", port, "-json"}, 30s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<json> objects = objectsOf(r.out);
  ASSERT_EQ(objects.size(), 2u) << r.out;
  EXPECT_EQ(objects[0], json::parse(R"({"event":"detected","port":")" + port +
                                    R"(","baud":null,"address":1,"vendor":null})"));
  EXPECT_EQ(objects[1], json::parse(R"({"event":"states","relays":[false,true,true,false]})"));
}

// What a failed run leaves: the error line on standard error as ever,
// exit status 1, and standard output ending with the one error object,
// whose message is the error line's text.
json checkedFailure(const processResult& r) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::vector<json> objects = objectsOf(r.out);
  if (objects.empty()) {
    ADD_FAILURE() << "no object on standard output; stderr: " << r.err;
    return json::object();
  }
  const json& last = objects.back();
  for (size_t i = 0; i + 1 < objects.size(); ++i) {
    EXPECT_NE(objects[i].at("event"), "error") << "an error object before the last line";
  }
  EXPECT_EQ(last.at("event"), "error") << r.out;
  const std::string prefix = "vandrik: ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  if (r.err.size() > prefix.size() && r.err.back() == '\n') {
    EXPECT_EQ(last.at("message"), r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1));
  }
  return last;
}

// Flag errors: before anything is touched, whenever -json is among the
// words, wherever the parse fails.
TEST(Json, AFlagErrorEndsWithItsObject) {
  const words rows[] = {
      {"status", "-json", "-baud", "5"},
      {"status", "-baud", "5", "-json"},
      {"status", "-json", "-nosuchflag"},
      {"status", "-nosuchflag", "-json"},
      {"status", "-json", "stray"},
      {"set", "-relay", "2", "-on", "-json"},  // no -confirm
      {"set-temporary", "-relay", "1", "-restore-after", "2m", "-confirm", "-json"},
      {"sequence", "-cycles", "11", "-confirm", "-json"},
      {"probe", "-address", "0", "-json"},
      {"probe", "-json", "-baud", "9600"},  // probe has no -baud
      {"status", "-port", "tcp://", "-json"},
      {"frob", "-json"},
      // The first word names the command: a -json before it names none,
      // and is among the words all the same.
      {"-json", "status", "-port", "/nonexistent/tty"},
      {"--json", "status"},
      {"-json=true", "version"},
      {"-json", "-json=false", "frob", "-json=1"},
  };
  for (const words& args : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    // A device that is never opened: the flags fail first.
    words run = args;
    const processResult r = runVandrik(run, 20s);
    const json last = checkedFailure(r);
    EXPECT_EQ(linesOf(r.out).size(), 1u) << r.out;
    EXPECT_EQ(last.value("kind", ""), "flags") << last.dump();
    EXPECT_FALSE(last.contains("exception_code"));
  }
}

// Without -json (or with -json=false) a failure writes nothing on stdout.
TEST(Json, WithoutItAFailureWritesNothingOnStdout) {
  struct row {
    words args;
    std::string out, err;
  };
  const std::string baud = "vandrik: -baud must be between 1200 and 115200\n";
  const row rows[] = {
      {{"status", "-baud", "5"}, "", baud},
      {{"status", "-json=false", "-baud", "5"}, "", baud},
      {{"version", "-json"}, "dev\n", ""},  // version stays as it is
      {{"-json=false", "status"},
       "",
       "vandrik: unknown command \"-json=false\": use: vandrik "
       "probe|status|set|set-temporary|sequence (use -port; writes require -confirm)\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const processResult r = runVandrik(c.args, 20s);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A module that fails in each way the simulator plays, the kind told.
TEST(Json, AFailingModuleEndsWithItsKind) {
  struct row {
    words sim;
    words command;
    std::string kind;
    std::optional<int> code;
  };
  const row rows[] = {
      {{"-fault", "silent"}, {"status", "-timeout", "200ms"}, "timeout", {}},
      {{"-fault", "exception", "-exception-code", "2"}, {"status"}, "exception", 2},
      {{"-fault", "exception", "-exception-code", "4"}, {"set", "-relay", "1", "-on", "-confirm"},
       "exception", 4},
      {{"-fault", "bad-crc"}, {"status"}, "crc", {}},
      {{"-fault", "wrong-address"}, {"status"}, "mismatch", {}},
      {{"-fault", "bad-echo"}, {"set", "-relay", "1", "-on", "-confirm"}, "mismatch", {}},
      // The read-back of the write fails: the timeout inside the verify.
      {{"-fault", "silent@2"}, {"set", "-relay", "1", "-on", "-confirm", "-timeout", "200ms"},
       "timeout", {}},
      // The trace stays text, on standard error.
      {{"-fault", "bad-crc"}, {"status", "-trace"}, "crc", {}},
      {{"-fault", "silent"}, {"probe", "-timeout", "100ms"}, "not_found", {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} against {}", fmt::join(c.command, " "), fmt::join(c.sim, " ")));
    simulator sim = startSimulator(c.sim);
    words args = c.command;
    args.insert(args.end(), {"-port", sim.link, "-json"});
    processResult r = runVandrik(args, 60s);
    if (std::find(args.begin(), args.end(), "-trace") != args.end()) {
      // The trace lines come before the error line; the rest is checked as usual.
      const size_t errorLine = r.err.find("vandrik: ");
      ASSERT_NE(errorLine, std::string::npos) << r.err;
      EXPECT_EQ(r.err.rfind("trace ", 0), 0u) << r.err;
      r.err = r.err.substr(errorLine);
    }
    const json last = checkedFailure(r);
    EXPECT_EQ(last.value("kind", ""), c.kind) << last.dump();
    if (c.code) {
      EXPECT_EQ(last.value("exception_code", -1), *c.code) << last.dump();
    } else {
      EXPECT_FALSE(last.contains("exception_code")) << last.dump();
    }
  }
}

// A line another program holds exclusively: busy, for a user whom the
// lock binds.
TEST(Json, ABusyLineIsBusy) {
  support::pty p;
  ASSERT_FALSE(p.slavePath.empty());
  os::uniqueFd holder(open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(holder.fd, 0);
  ASSERT_EQ(ioctl(holder.fd, TIOCEXCL), 0);
  const std::string got = support::unprivileged([&] {
    const processResult r = runVandrik({"status", "-port", p.slavePath, "-json"}, 10s);
    return fmt::format("{}\n{}{}", r.exitCode, r.err, r.out);
  }, 20s);
  const std::vector<std::string> lines = linesOf(got);
  ASSERT_EQ(lines.size(), 3u) << got;
  EXPECT_EQ(lines[0], "1");
  const std::string open = "open " + p.slavePath + ": Serial port busy";
  const std::string message = "normal attempt: " + open + "; Diustou clear retry: " + open;
  EXPECT_EQ(lines[1], "vandrik: " + message);
  const json last = json::parse(lines[2], nullptr, false);
  ASSERT_TRUE(last.is_object()) << lines[2];
  EXPECT_EQ(last, json({{"event", "error"}, {"message", message}, {"kind", "busy"}}));
}

// A port that nothing listens on: network. The socket is bound but does
// not listen, so the port stays ours and refuses.
TEST(Json, ARefusedConnectionIsNetwork) {
  os::uniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(s.fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const std::string port = fmt::format("tcp://127.0.0.1:{}", ntohs(a.sin_port));
  const json last = checkedFailure(runVandrik({"status", "-port", port, "-json"}, 20s));
  EXPECT_EQ(last.value("kind", ""), "network") << last.dump();
}

}  // namespace
}  // namespace vandrik
