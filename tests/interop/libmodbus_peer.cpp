// libmodbus-peer: a Modbus server written with libmodbus, for proving
// vandrik against Modbus code nobody here wrote: its RTU server on the far
// end of a bridged wire, or its Modbus TCP server on loopback.
//
//   libmodbus-peer -link /tmp/ttyP0 -baud 19200 -address 17 -coils 0x05 &
//   vandrik status -port /tmp/ttyP0 -baud 19200 -address 17
//   kill %1                         # SIGTERM: final coils, link removed
//
//   libmodbus-peer -tcp -link /tmp/where -coils 0x05 &
//   vandrik status -port tcp://$(cat /tmp/where)
//
// Two ptys and a bridge (bridge.h) stand for the serial line: the tool opens
// the one published at -link, libmodbus opens the other by its path exactly
// as it opens a serial device (modbus_new_rtu, 8N1, modbus_connect), and the
// bridge carries bytes between them only as intact as the two speeds allow.
// libmodbus serves four coils in its own thread, with its default byte
// timeout and no error recovery: modbus_receive, then modbus_reply. With
// -lose-bytes N the wire loses the first N bytes the tool sends. The
// main thread runs the bridge and waits for SIGINT, SIGTERM or SIGHUP on a
// signalfd; then it cuts the wire, which ends libmodbus's wait, and records
// the final coils.
//
// With -tcp it serves the same four coils as a Modbus TCP server on
// 127.0.0.1, one thread, the way libmodbus's own many-client example does:
// a poll over the listening socket, the clients and the signalfd;
// modbus_tcp_accept for each new client (the tool connects once per
// attempt), and for a client with bytes waiting, modbus_set_socket, then
// modbus_receive and modbus_reply. modbus_tcp_listen binds only the port it
// is given, so the peer binds port 0 itself and hands libmodbus the socket.
// The link is then a plain file holding "127.0.0.1:PORT", renamed into
// place once the socket listens. libmodbus's TCP server answers every unit
// identifier, echoing it: -address does not filter there.
//
// Transcript (-transcript FILE), one line per event, hex lowercase:
//   rx <N> <hex>      request N that libmodbus took and answered (N from 1)
//   rx <N> <hex> mbap=<hex>
//                     with -tcp: the request in its RTU form (unit, PDU and
//                     the CRC the peer appends), so one expected frame
//                     serves both kinds of line, and the 7-byte MBAP header
//                     as it came (transaction, protocol, length, unit)
//   rx-unanswered <hex> mbap=<hex>
//                     with -tcp -unanswered N: one of the first N requests,
//                     taken and left without a reply, as a gateway whose
//                     module stayed silent
//   accept <C>        with -tcp: connection C accepted (C from 1)
//   rx-ignored        a frame for another unit, or the frame libmodbus
//                     skips after one as that unit's reply
//   rx-error <text>   what modbus_receive or modbus_reply reported
//                     (modbus_strerror), e.g. "Invalid CRC"; with -tcp the
//                     connection is closed after one (a client closing is
//                     not an error and is not recorded)
//   coils <xx>        the final coil states, bit 0 = coil 0, at exit
//
// Exit status: 0 after a signal, 1 when it cannot start, 2 for a bad command
// line. This is a test program: it leans on threads, which vandrik does not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "vandrik-sim/pty.h"
#include "vandrik-sim/transcript.h"
#include "vandrik/options/flags.h"
#include "vandrik/os/fd.h"
#include "vandrik/os/signals.h"
#include "vandrik/os/syserror.h"
#include "vandrik/print.h"

namespace vandrik::interop {

namespace {

constexpr int coilCount = 4;
// modbus_set_slave refuses higher unit addresses in RTU mode.
constexpr uint64_t highestUnit = 247;
// The rates libmodbus knows by name: any other it quietly turns into 9600.
constexpr std::array<uint64_t, 8> knownRates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

struct peerSettings {
  std::string link, transcript;
  uint64_t baud = 0, address = 0, coils = 0, lostBytes = 0, unanswered = 0;
  bool debug = false, tcp = false;
};

error parseCommandLine(const std::vector<std::string>& words, peerSettings& p) {
  options::flagSet set{};
  options::addText(set, &p.link, "link", "", "publish the tool's end of the wire as this symlink");
  options::addText(set, &p.transcript, "transcript", "", "record what libmodbus took here");
  options::addUnsigned(set, &p.baud, "baud", 9600, "libmodbus's line speed");
  options::addUnsigned(set, &p.address, "address", 1, "the server's unit address, 1 to 247");
  options::addUnsigned(set, &p.coils, "coils", 0, "initial coils, bit 0 = coil 0");
  options::addUnsigned(set, &p.lostBytes, "lose-bytes", 0,
                       "the wire loses the first N bytes the tool sends (noise)");
  options::addBool(set, &p.debug, "debug", false, "libmodbus's own trace on stdout");
  options::addBool(set, &p.tcp, "tcp", false,
                   "serve Modbus TCP on 127.0.0.1; the link is a file holding HOST:PORT");
  options::addUnsigned(set, &p.unanswered, "unanswered", 0,
                       "with -tcp: take the first N requests and send no reply");
  if (error err = options::parse(set, words)) return err;
  if (!set.args.empty()) return errorf("unexpected argument {}", set.args.front());
  if (p.link.empty()) return newError("-link is required");
  if (std::find(knownRates.begin(), knownRates.end(), p.baud) == knownRates.end()) {
    return errorf("-baud {} is not a rate libmodbus knows", p.baud);
  }
  if (p.address < 1 || p.address > highestUnit) {
    return errorf("-address must be between 1 and {}", highestUnit);
  }
  if (p.coils > 0x0F) return newError("-coils must be between 0 and 0x0f");
  if (p.tcp && p.lostBytes != 0) return newError("-lose-bytes needs the bridged wire, not -tcp");
  if (!p.tcp && p.unanswered != 0) return newError("-unanswered needs -tcp");
  return {};
}

error modbusError(std::string_view what) { return errorf("{}: {}", what, modbus_strerror(errno)); }

error catchSignals(os::uniqueFd& out) {
  const sigset_t set = os::signalSet({SIGINT, SIGTERM, SIGHUP});
  // Blocked before the server thread starts, so it inherits the mask and
  // only the signalfd ever sees them.
  // pthread_sigmask returns its error number; it leaves errno alone.
  if (const int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return os::systemError("pthread_sigmask", e);
  }
  out.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!out) return os::systemError("signalfd", errno);
  return {};
}

struct contextFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
struct mappingFree {
  void operator()(modbus_mapping_t* map) const { modbus_mapping_free(map); }
};
using context = std::unique_ptr<modbus_t, contextFree>;
using mapping = std::unique_ptr<modbus_mapping_t, mappingFree>;

// The server loop as any libmodbus RTU server writes it. It ends when the
// wire is cut (a read error that is neither a timeout nor a Modbus fault).
void serve(modbus_t* ctx, modbus_mapping_t* map, const sim::transcript& log,
           const std::atomic<bool>& stopping) {
  std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> request{};
  uint64_t taken = 0;
  for (;;) {
    const int n = modbus_receive(ctx, request.data());
    const int cause = errno;
    if (stopping) return;
    if (n > 0) {
      const auto bytes = std::span(request.data(), static_cast<size_t>(n));
      sim::writeLine(log, fmt::format("rx {} {}", ++taken, modbus::hex(bytes)));
      if (modbus_reply(ctx, request.data(), n, map) < 0) {
        sim::writeLine(log, fmt::format("rx-error {}", modbus_strerror(errno)));
      }
      continue;
    }
    if (n == 0) {
      sim::writeLine(log, "rx-ignored");
      continue;
    }
    sim::writeLine(log, fmt::format("rx-error {}", modbus_strerror(cause)));
    // A byte timeout or a Modbus fault drops one frame; anything else means
    // the line itself is gone, and waiting on it would spin.
    if (cause != ETIMEDOUT && cause < MODBUS_ENOBASE) return;
  }
}

uint8_t coilBits(const modbus_mapping_t& map) {
  uint8_t bits = 0;
  for (int i = 0; i < coilCount; ++i) bits |= static_cast<uint8_t>((map.tab_bits[i] ? 1 : 0) << i);
  return bits;
}

// What both servers do with their context: debug output as asked, the
// unit, and the four coils in their initial states.
error setUpServer(const context& ctx, const peerSettings& p, mapping& map) {
  modbus_set_debug(ctx.get(), p.debug ? TRUE : FALSE);
  if (modbus_set_slave(ctx.get(), static_cast<int>(p.address)) != 0) {
    return modbusError("modbus_set_slave");
  }
  map.reset(modbus_mapping_new(coilCount, 0, 0, 0));
  if (!map) return modbusError("modbus_mapping_new");
  for (int i = 0; i < coilCount; ++i) map->tab_bits[i] = (p.coils >> i) & 1;
  return {};
}

error runRTU(const peerSettings& p, int signals, const sim::transcript& log) {
  sim::pty toolEnd, peerEnd;
  if (error err = sim::openPty(toolEnd)) return err;
  if (error err = sim::openPty(peerEnd)) return err;

  context ctx(modbus_new_rtu(peerEnd.slavePath.c_str(), static_cast<int>(p.baud), 'N', 8, 1));
  if (!ctx) return modbusError("modbus_new_rtu");
  mapping map;
  if (error err = setUpServer(ctx, p, map)) return err;
  // Connected before the link appears: the bridge must find libmodbus's
  // speed on the line by the time the tool can send anything.
  if (modbus_connect(ctx.get()) != 0) return modbusError("modbus_connect " + peerEnd.slavePath);

  if (error err = sim::publishLink(toolEnd.slavePath, p.link)) return err;
  sim::linkGuard published(toolEnd.slavePath, p.link);

  std::atomic<bool> stopping{false};
  std::thread server(serve, ctx.get(), map.get(), std::cref(log), std::cref(stopping));
  const error failure = runBridge(toolEnd.master.get(), peerEnd.master.get(), signals, p.lostBytes);

  // Cutting the wire wakes libmodbus from its wait for a byte.
  stopping = true;
  peerEnd.master.reset();
  peerEnd.slave.reset();
  server.join();
  sim::writeLine(log, fmt::format("coils {:02x}", coilBits(*map)));
  // The link goes before the master closes: pty numbers are reused at once.
  published.release();
  return failure;
}

// A socket listening on 127.0.0.1 at a port the kernel chose, and that port.
error listenOnLoopback(os::uniqueFd& out, uint16_t& port) {
  out.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out) return os::systemError("socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(out.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return os::systemError("bind 127.0.0.1:0", errno);
  }
  if (listen(out.get(), 8) != 0) return os::systemError("listen", errno);
  socklen_t length = sizeof address;
  if (getsockname(out.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return os::systemError("getsockname", errno);
  }
  port = ntohs(address.sin_port);
  return {};
}

// Writes "127.0.0.1:PORT" beside the link and renames it into place: a
// reader that finds the link finds it whole.
error publishAddress(const std::string& link, uint16_t port) {
  const std::string partial = link + ".partial";
  os::uniqueFd file(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return os::systemError("open " + partial, errno);
  const std::string text = fmt::format("127.0.0.1:{}\n", port);
  if (write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return os::systemError("write " + partial, errno);
  }
  file.reset();
  if (rename(partial.c_str(), link.c_str()) != 0) return os::systemError("rename " + link, errno);
  return {};
}

// The clients the server holds at once. The tool holds one; more wait in
// the listening socket's queue until one goes.
constexpr size_t clientLimit = 8;

// One request from the client `ctx` now reads from. False when the
// connection is done: the client closed it, or libmodbus failed on it.
// What the server has taken so far, across connections.
struct tcpCounts {
  uint64_t taken = 0;       // requests answered
  uint64_t unanswered = 0;  // requests still to leave unanswered
};

bool serveTCPRequest(modbus_t* ctx, modbus_mapping_t* map, const sim::transcript& log,
                     tcpCounts& counts) {
  std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> request{};
  const int n = modbus_receive(ctx, request.data());
  if (n < 0) {
    // libmodbus reports a client's orderly close as ECONNRESET.
    if (errno != ECONNRESET) sim::writeLine(log, fmt::format("rx-error {}", modbus_strerror(errno)));
    return false;
  }
  const size_t header = static_cast<size_t>(modbus_get_header_length(ctx));
  if (n == 0 || static_cast<size_t>(n) <= header) return true;
  const auto bytes = std::span(request.data(), static_cast<size_t>(n));
  // The unit identifier is the header's last byte and the RTU form's first.
  const modbus::frame rtu = modbus::appendCRC(bytes.subspan(header - 1));
  if (counts.unanswered > 0) {
    --counts.unanswered;
    sim::writeLine(log, fmt::format("rx-unanswered {} mbap={}", modbus::hex(rtu),
                                    modbus::hex(bytes.first(header))));
    return true;
  }
  sim::writeLine(log, fmt::format("rx {} {} mbap={}", ++counts.taken, modbus::hex(rtu),
                                  modbus::hex(bytes.first(header))));
  if (modbus_reply(ctx, request.data(), n, map) < 0) {
    sim::writeLine(log, fmt::format("rx-error {}", modbus_strerror(errno)));
    return false;
  }
  return true;
}

error runTCP(const peerSettings& p, int signals, const sim::transcript& log) {
  os::uniqueFd listener;
  uint16_t port = 0;
  if (error err = listenOnLoopback(listener, port)) return err;
  context ctx(modbus_new_tcp("127.0.0.1", port));
  if (!ctx) return modbusError("modbus_new_tcp");
  mapping map;
  if (error err = setUpServer(ctx, p, map)) return err;
  if (error err = publishAddress(p.link, port)) return err;

  std::vector<os::uniqueFd> clients;
  uint64_t accepted = 0;
  tcpCounts counts{0, p.unanswered};
  error failure;
  for (;;) {
    std::vector<pollfd> watched = {{signals, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (clients.size() >= clientLimit) watched[1].fd = -1;
    for (const os::uniqueFd& c : clients) watched.push_back({c.get(), POLLIN, 0});
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = os::systemError("poll", errno);
      break;
    }
    if (watched[0].revents != 0) break;
    if (watched[1].revents != 0) {
      int listening = listener.get();
      const int client = modbus_tcp_accept(ctx.get(), &listening);
      if (client >= 0) {
        clients.emplace_back(client);
        sim::writeLine(log, fmt::format("accept {}", ++accepted));
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        // Anything else would come back at every poll: a busy loop.
        failure = modbusError("modbus_tcp_accept");
        break;
      }
    }
    // Backwards, so that a client dropped does not move the ones not yet seen.
    for (size_t i = watched.size(); i-- > 2;) {
      if (watched[i].revents == 0) continue;
      const size_t at = i - 2;
      modbus_set_socket(ctx.get(), clients[at].get());
      const bool open = serveTCPRequest(ctx.get(), map.get(), log, counts);
      // The context must not hold a descriptor its owner closes.
      modbus_set_socket(ctx.get(), -1);
      if (!open) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  clients.clear();
  sim::writeLine(log, fmt::format("coils {:02x}", coilBits(*map)));
  unlink(p.link.c_str());
  return failure;
}

error run(const peerSettings& p) {
  os::uniqueFd signals;
  if (error err = catchSignals(signals)) return err;
  sim::transcript log;
  if (!p.transcript.empty()) {
    if (error err = sim::openTranscript(p.transcript, log)) return err;
  }
  return p.tcp ? runTCP(p, signals.get(), log) : runRTU(p, signals.get(), log);
}

}  // namespace

}  // namespace vandrik::interop

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  vandrik::interop::peerSettings p;
  if (const vandrik::error err = vandrik::interop::parseCommandLine(words, p)) {
    vandrik::printTo(stderr, "libmodbus-peer: {}\n", err);
    return 2;
  }
  if (const vandrik::error err = vandrik::interop::run(p)) {
    vandrik::printTo(stderr, "libmodbus-peer: {}\n", err);
    return 1;
  }
  return 0;
}
