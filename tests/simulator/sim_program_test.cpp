// Tests of the vandrik-sim program: publishing its link, and the program
// on a real pty through the fixture, as the tool's tests use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/line.h"
#include "support/sim.h"
#include "vandrik-sim/pty.h"
#include "vandrik-sim/settings.h"
#include "vandrik-sim/wire.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/os/fd.h"

namespace {

using namespace std::chrono_literals;
using vandrik::modbus::frame;
using vandrik::modbus::hex;
using namespace vandrik::sim;
using vandrik::os::uniqueFd;
using vandrik::support::openLine;
using vandrik::support::receive;
using vandrik::support::processResult;
using vandrik::support::runProgram;
using vandrik::support::simulator;
using vandrik::support::simulatorBinary;
using vandrik::support::startSimulator;

using vandrik::support::coilsReply;
using vandrik::support::fromHex;
using vandrik::support::readCoils;
using vandrik::support::withCRC;

// ---------------------------------------------------------------------------
// Publishing the link

struct tempDir {
  std::filesystem::path path;
  tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandrik-simtest-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~tempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

TEST(SimLink, ReplacesOnlySymlinksAndWithdrawsOnlyItsOwn) {
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string link = dir.path / "ttyV0";

  // The targets need not exist: what is checked is the text stored in the link. An error converts
  // to true, so ASSERT_FALSE means success.
  ASSERT_FALSE(publishLink("/dev/pts/1", link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/1");
  // A stale link from an earlier run is replaced.
  ASSERT_FALSE(publishLink("/dev/pts/2", link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/2");
  // Someone else's link stays.
  withdrawLink("/dev/pts/1", link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Withdrawing compares the link's target with the name given. The link now points to /dev/pts/2,
  // so the call with /dev/pts/1 left it and this one removes it.
  withdrawLink("/dev/pts/2", link);
  // symlink_status looks at the link itself; exists(link) would follow it and report a link with a
  // missing target as gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // A plain file is never replaced, nor is a directory.
  const std::string file = dir.path / "file";
  std::ofstream(file) << "keep";
  const vandrik::error err = publishLink("/dev/pts/1", file);
  EXPECT_EQ(err.message(), file + " exists and is not a symlink; not replacing it");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_TRUE(publishLink("/dev/pts/1", dir.path.string()));

  {
    // The guard is made before the link and withdraws it at the closing brace, so an early return
    // from the block cleans up too.
    linkGuard guard("/dev/pts/3", link);
    ASSERT_FALSE(publishLink("/dev/pts/3", link));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// ---------------------------------------------------------------------------
// The program on a pty, through the fixture

void send(const uniqueFd& fd, const std::string& hexBytes) {
  const frame bytes = fromHex(hexBytes);
  // One write must take the whole frame; a rest sent later could be read as a frame of its own
  // after the silence. The ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(SimProgram, AnswersReadCoilsAndRecordsIt) {
  simulator sim = startSimulator({"-coils", "0x5"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, 6), withCRC("01010105"));
  // The transcript numbers requests and holds replies too, while received() gives the bare
  // requests. stop() returns the final coils as two hex digits, and the transcript then gains its
  // last line, coils 05.
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 0101000000043dc9", "tx " + withCRC("01010105")}));
  EXPECT_EQ(sim.received(), (std::vector<std::string>{"0101000000043dc9"}));
  EXPECT_EQ(sim.stop(), "05");
}

TEST(SimProgram, SigtermWritesTheCoilsAndRemovesTheLink) {
  simulator sim = startSimulator({"-coils", "0x0a"});
  {
    uniqueFd line = openLine(sim.link, B9600);
    ASSERT_TRUE(line);
    // Coils 0x0a are bits 1 and 3. The write turns on address 0000, bit 0, giving 0x0b, so the
    // final value shows both the start setting and the write.
    send(line, "01050000ff008c3a");
    EXPECT_EQ(receive(line, 8), "01050000ff008c3a");
  }
  EXPECT_EQ(sim.stop(), "0b");
  EXPECT_EQ(sim.transcript().back(), "coils 0b");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link)));
}

TEST(SimProgram, IgnoresRequestsAtAnotherSpeed) {
  simulator sim = startSimulator({"-baud", "19200"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "0101000000043dc9");
  // Waiting for the transcript first proves that the request was read; only then does 200 ms of
  // silence mean it was refused and not just late. An ignored request takes no number, so the next
  // one is rx 1.
  ASSERT_TRUE(sim.waitForLine("rx-ignored 0101000000043dc9 baud")) << ::testing::PrintToString(sim.transcript());
  EXPECT_EQ(receive(line, 1, 200ms), "");

  // The same request at its speed is answered: the line speed is read anew
  // for every input.
  uniqueFd fast = openLine(sim.link, B19200);
  // The speed belongs to the terminal and not to a descriptor, so opening it at 19200 changed it
  // for the still open first one as well.
  send(fast, "0101000000043dc9");
  EXPECT_EQ(receive(fast, 6), "010101005188");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx-ignored 0101000000043dc9 baud",
                                                         "rx 1 0101000000043dc9",
                                                         "tx 010101005188"}));
}

TEST(SimProgram, WrongRateReplyIsGarbageAndSwitchesNothing) {
  simulator sim = startSimulator({"-baud", "19200", "-coils", "0x01", "-wrong-rate-reply"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  // misread works out what a receiver at 9600 makes of bytes sent at 19200. The number of bytes
  // may differ from the six sent, so the receive below takes its count from the result.
  const std::string garbage = hex(misread(fromHex(withCRC("01010101")), 19200, 9600));
  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, garbage.size() / 2), garbage);
  // Carried out, this write would turn 0x01 into 0x03; the final 01 shows that it was not. Waiting
  // for its transcript line makes sure that the module had read it before the stop.
  const std::string write = withCRC("01050001ff00");  // relay 2 ON, at the wrong speed
  send(line, write);
  ASSERT_TRUE(sim.waitForLine("rx-ignored " + write + " baud"));
  EXPECT_EQ(sim.stop(), "01");
}

TEST(SimProgram, SilenceEndsAPartialFrame) {
  simulator sim = startSimulator();
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "010100");
  // The next request may go out only once the silence has ended this one; sent sooner, its bytes
  // would join the 010100 as one longer frame. A partial frame takes no number either.
  ASSERT_TRUE(sim.waitForLine("rx-ignored 010100 partial"));
  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, 6), "010101005188");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx-ignored 010100 partial",
                                                         "rx 1 0101000000043dc9",
                                                         "tx 010101005188"}));
}

TEST(SimProgram, ClearOnlyModuleAnswersAfterTheClearSequence) {
  simulator sim = startSimulator({"-fault", "clear-only"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "01050001ff00ddfa");
  ASSERT_TRUE(sim.waitForRequest(1));
  // As the tool's clear retry does it: the sequence, a pause, the request.
  send(line, "0d0a0d0a0d0a0d0a");
  // The sequence has to be recorded before the request is sent, or the two could arrive as one
  // input. It takes no request number: the retry is rx 2.
  ASSERT_TRUE(sim.waitForLine("rx-clear 0d0a0d0a0d0a0d0a"));
  send(line, "01050001ff00ddfa");
  EXPECT_EQ(receive(line, 8), "01050001ff00ddfa");
  EXPECT_EQ(sim.stop(), "02") << "only the answered write was carried out";
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 01050001ff00ddfa fault=clear-only",
                                      "rx-clear 0d0a0d0a0d0a0d0a", "rx 2 01050001ff00ddfa",
                                      "tx 01050001ff00ddfa", "coils 02"}));
}

TEST(SimProgram, ScriptedSilenceAfterTheEcho) {
  // The rule covers request 2 alone. Request 1 is carried out and echoed, and request 3 reads back
  // 02, bit 1 set by that write, so the silence lost no state.
  simulator sim = startSimulator({"-fault", "silent@2:1"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  const std::string write2 = withCRC("01050001ff00");
  send(line, write2);
  EXPECT_EQ(receive(line, 8), write2);
  send(line, readCoils);
  ASSERT_TRUE(sim.waitForRequest(2));
  EXPECT_EQ(receive(line, 1, 200ms), "") << "request 2 is not answered";
  EXPECT_FALSE(sim.waitForRequest(3, 100ms)) << "no third request was sent";
  send(line, readCoils);
  EXPECT_EQ(receive(line, 6), coilsReply(0x02));
  EXPECT_TRUE(sim.waitForRequest(3));

  EXPECT_EQ(sim.stop(), "02");
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 " + write2, "tx " + write2,
                                      "rx 2 " + readCoils + " fault=silent", "rx 3 " + readCoils,
                                      "tx " + coilsReply(0x02), "coils 02"}));
  EXPECT_EQ(sim.received(), (std::vector<std::string>{write2, readCoils, readCoils}));
}

TEST(SimProgram, ClearSequenceDrawsTheClearReply) {
  const std::string junk = withCRC("0101010a");
  simulator sim = startSimulator({"-clear-reply", junk, "-fault", "drift", "-drift-relay", "3"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "0d0a0d0a0d0a0d0a");
  EXPECT_EQ(receive(line, 6), junk);
  // A write to relay 1 flips relay 3 too, and is echoed as sent.
  const std::string write1 = withCRC("01050000ff00");
  send(line, write1);
  EXPECT_EQ(receive(line, 8), write1);
  // Relay 1 is bit 0 and the drifted relay 3 is bit 2: 0x01 + 0x04 = 0x05. The echo alone does not
  // show the drift; the final coils do.
  EXPECT_EQ(sim.stop(), "05");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx-clear 0d0a0d0a0d0a0d0a", "tx " + junk,
                                                        "rx 1 " + write1 + " fault=drift",
                                                        "tx " + write1, "coils 05"}));
}

TEST(SimProgram, FragmentedReplyArrivesWhole) {
  // Six reply bytes in pieces of 2 make three pieces with a 5 ms delay between them. receive must
  // gather them, and the transcript still holds one tx line for the whole reply.
  simulator sim = startSimulator({"-fault", "fragments", "-fragment-size", "2", "-fragment-delay", "5ms",
                                  "-wire-time"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, 6), "010101005188");
  EXPECT_TRUE(sim.waitForLine("tx 010101005188"));
}

TEST(SimProgram, HangupClosesTheLineAndExits) {
  simulator sim = startSimulator({"-fault", "hangup"});
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  send(line, "0101000000043dc9");

  // Wait (bounded) for the hang-up; the half reply may or may not get through.
  bool hungUp = false;
  // At most 100 waits of 50 ms, about 5 s. Reply bytes that did get through are read and dropped
  // so that they do not wake poll again; POLLHUP, end of input or a read error counts as the
  // hang-up.
  for (int i = 0; i < 100 && !hungUp; ++i) {
    pollfd p{line.get(), POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      uint8_t buffer[16];
      if (p.revents & POLLHUP) hungUp = true;
      else if (read(line.get(), buffer, sizeof buffer) <= 0) hungUp = true;
    }
  }
  EXPECT_TRUE(hungUp);
  // The program has ended by itself here, yet it still wrote its coils and took its link away. The
  // tx line holds 3 of the 6 reply bytes.
  EXPECT_EQ(sim.stop(), "00");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx 1 0101000000043dc9 fault=hangup",
                                                         "tx 010101", "coils 00"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link)));
}

// With -echo every byte goes back as it is read, before any reply: a step
// sends bytes and reads exactly what must come back, echo first, so a
// missing, garbled or late echo shows as a wrong stream. The transcript
// tells each echo apart from the replies.
TEST(SimProgram, EchoesEveryByteBeforeAnyReply) {
  const std::string write2 = withCRC("01050001ff00");
  frame collided = fromHex(write2);
  // Only the last byte, half of the CRC, is inverted, so the expected echo has the full length and
  // differs from the request in that byte alone.
  collided.back() = static_cast<uint8_t>(~collided.back());
  const std::string junk = withCRC("0101010a");
  const std::string clear = "0d0a0d0a0d0a0d0a";
  const std::string garbage = hex(misread(fromHex(coilsReply(0x00)), 19200, 9600));
  struct step {
    std::string send;     // hex
    std::string receive;  // hex, all that comes back for it
  };
  struct row {
    const char* what;
    std::vector<std::string> flags;
    std::vector<step> steps;
    std::vector<std::string> transcript;  // then "coils xx"
    std::string coils;
  };
  // The echo belongs to the line and not to the module: it comes back as received even when the
  // speed is wrong, while the reply is misread as garbage. In the collision row request 1 draws
  // only the garbled echo and changes no coil; its retry is request 2, outside the window 1:1, and
  // sets bit 1, hence 02. The silent row ends with 00, as that write was not carried out.
  const row rows[] = {
      {"without -echo only the reply comes",
       {},
       {{readCoils, coilsReply(0x00)}},
       {"rx 1 " + readCoils, "tx " + coilsReply(0x00)},
       "00"},
      {"a read: its echo, then the reply",
       {"-echo"},
       {{readCoils, readCoils + coilsReply(0x00)}},
       {"rx 1 " + readCoils, "echo " + readCoils, "tx " + coilsReply(0x00)},
       "00"},
      {"a write: its echo, then the module's",
       {"-echo"},
       {{write2, write2 + write2}},
       {"rx 1 " + write2, "echo " + write2, "tx " + write2},
       "02"},
      {"a delayed reply: the echo does not wait for it",
       {"-echo", "-fault", "delay", "-delay", "50ms"},
       {{readCoils, readCoils + coilsReply(0x00)}},
       {"rx 1 " + readCoils + " fault=delay", "echo " + readCoils, "tx " + coilsReply(0x00)},
       "00"},
      {"a silent module still echoes: the line does",
       {"-echo", "-fault", "silent"},
       {{write2, write2}},
       {"rx 1 " + write2 + " fault=silent", "echo " + write2},
       "00"},
      {"at another speed: the echo, as received",
       {"-echo", "-baud", "19200"},
       {{readCoils, readCoils}},
       {"rx-ignored " + readCoils + " baud", "echo " + readCoils},
       "00"},
      {"at another speed with a lax module: the echo, then garbage",
       {"-echo", "-baud", "19200", "-wrong-rate-reply"},
       {{readCoils, readCoils + garbage}},
       {"rx-ignored " + readCoils + " baud", "echo " + readCoils, "tx " + garbage},
       "00"},
      {"the clear sequence: its echo, then the clear reply",
       {"-echo", "-clear-reply", junk},
       {{clear, clear + junk}},
       {"rx-clear " + clear, "echo " + clear, "tx " + junk},
       "00"},
      {"a collision garbles the echo; the request is not carried out, its retry is",
       {"-echo", "-fault", "collision@1:1"},
       {{write2, hex(collided)}, {write2, write2 + write2}},
       {"rx 1 " + write2 + " fault=collision", "echo " + hex(collided), "rx 2 " + write2,
        "echo " + write2, "tx " + write2},
       "02"},
      {"a partial frame goes back too",
       {"-echo"},
       {{"010100", "010100"}},
       {"rx-ignored 010100 partial", "echo 010100"},
       "00"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    simulator sim = startSimulator(r.flags);
    uniqueFd line = openLine(sim.link, B9600);
    ASSERT_TRUE(line);
    for (const step& st : r.steps) {
      send(line, st.send);
      // receive counts bytes and the strings hold two hex digits for each, hence the halving. The
      // exact count would leave surplus bytes unseen; the wait for one more byte after the steps
      // catches them.
      EXPECT_EQ(receive(line, st.receive.size() / 2), st.receive) << st.send;
    }
    EXPECT_EQ(receive(line, 1, 200ms), "") << "nothing more";
    EXPECT_EQ(sim.stop(), r.coils);
    std::vector<std::string> lines = r.transcript;
    lines.push_back("coils " + r.coils);
    EXPECT_EQ(sim.transcript(), lines);
  }
}

TEST(SimProgram, OthersCanOpenTheLineUnlessItIsHeldExclusively) {
  simulator sim = startSimulator();
  const auto openAsOther = [&] {
    // TIOCEXCL does not hold back a process with CAP_SYS_ADMIN, so a test run as root would see
    // the open succeed; the attempt is made without privileges.
    return vandrik::support::unprivileged([&] {
      const int fd = open(sim.link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      const std::string text = fd >= 0 ? "ok" : std::strerror(errno);
      if (fd >= 0) close(fd);
      return text;
    });
  };

  EXPECT_EQ(openAsOther(), "ok");

  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  ASSERT_EQ(ioctl(line.get(), TIOCEXCL), 0);
  EXPECT_EQ(openAsOther(), std::strerror(EBUSY));

  ASSERT_EQ(ioctl(line.get(), TIOCNXCL), 0);
  EXPECT_EQ(openAsOther(), "ok");
}

TEST(SimProgram, CommandLineErrorsAndHelp) {
  for (const char* ask : {"-help", "-h"}) {
    const processResult help = runProgram(simulatorBinary(), {ask}, 10s);
    EXPECT_EQ(help.exitCode, 0) << ask;
    EXPECT_EQ(help.out, usageText()) << ask;
    EXPECT_EQ(help.err, "") << ask;
  }

  // Exit code 2 stands for a command line that is refused, and the message goes to stderr with
  // stdout left empty. Here the rule itself is wrong: it starts at 1 and covers 0 requests.
  const processResult rule = runProgram(simulatorBinary(), {"-link", "x", "-fault", "silent@1:0"}, 10s);
  EXPECT_EQ(rule.exitCode, 2);
  EXPECT_EQ(rule.err,
            "vandrik-sim: invalid value \"silent@1:0\" for flag -fault: \"silent@1:0\": count "
            "must be at least 1\nrun vandrik-sim -help for the flags\n");
  EXPECT_EQ(rule.out, "");

  const processResult collision =
      runProgram(simulatorBinary(), {"-link", "x", "-fault", "collision@2:1"}, 10s);
  EXPECT_EQ(collision.exitCode, 2);
  EXPECT_EQ(collision.err,
            "vandrik-sim: -fault collision needs -echo\nrun vandrik-sim -help for the flags\n");
  EXPECT_EQ(collision.out, "");

  const processResult unknown = runProgram(simulatorBinary(), {"-link", "x", "-bogus"}, 10s);
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err,
            "vandrik-sim: flag provided but not defined: -bogus\nrun vandrik-sim -help for the flags\n");
  EXPECT_EQ(unknown.out, "");
}

TEST(SimProgram, FailedOutputDoesNotEndItAbnormally) {
  // Help and a command-line error written into a full disk: the exit
  // status stays the one the command line calls for.
  struct row {
    std::vector<std::string> args;
    int exitCode;
  };
  const row rows[] = {{{"-help"}, 0}, {{"-bogus"}, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    // Writes to /dev/full fail with ENOSPC. It serves as both output and error stream, so neither
    // the help nor the message can get out.
    uniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    std::string failure;
    const pid_t pid = vandrik::support::spawnProgram(simulatorBinary(), r.args, full.get(),
                                                     full.get(), SIGKILL, failure);
    ASSERT_GT(pid, 0) << failure;
    int status = 0;
    // On a timeout the child is killed and then waited for again, so that it is not left as a
    // zombie; FAIL then leaves the test.
    if (!vandrik::support::waitFor(pid, 10s, status)) {
      kill(pid, SIGKILL);
      vandrik::support::waitFor(pid, 10s, status);
      FAIL() << "vandrik-sim did not end";
    }
    // WEXITSTATUS means something only for a normal exit, so this comes first: a program ended by
    // a signal, as after an abort, would fail here.
    EXPECT_TRUE(WIFEXITED(status)) << r.args[0] << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), r.exitCode) << r.args[0];
  }
}

TEST(SimProgram, LeavesAnExistingFileAlone) {
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path / "ttyV0";
  std::ofstream(file) << "keep";
  // publishLink refuses the file, and the program turns that into exit code 1, apart from the 2 of
  // a refused command line.
  const processResult r = runProgram(simulatorBinary(), {"-link", file}, 10s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vandrik-sim: " + file + " exists and is not a symlink; not replacing it\n");
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
