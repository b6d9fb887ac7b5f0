// The fault rules and the chaos fault: how a misbehaving module changes
// what a correct one (serve.h) would do with a request.
//
// Rules act on a window of request numbers (parse.h), in the order given,
// each on the outcome the one before left. The chaos fault draws its
// misbehaviour from the seed and the request's number alone, so a seed
// replays the same run and a test can compute what a request will meet.
// What only changes how the reply travels is carried out by planReply
// (send.h), what changes its Modbus TCP header by mbapReply (mbap.h). The
// connection faults refuse, drop and one-client count connections, not
// requests: admit says what they do to each.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serve.h"
#include "settings.h"

namespace vandrik::sim {

// What the chaos fault made of a request's reply.
enum class chaosDraw {
  clean,      // left alone for -chaos-clean: the reply at once and whole
  correct,    // the reply unchanged
  silent,     // no reply, and nothing switched
  random,     // random bytes of a random length
  flipped,    // the reply with a byte flipped
  cutShort,   // the reply cut short
  hangup,     // the reply cut short, then the line closed
  frame,      // a well-formed frame with random fields
  trailing,   // the reply with random bytes after it
  exception,  // an exception with a random code, and nothing switched
};

// The draw's name in the transcript.
std::string_view chaosDrawName(chaosDraw draw);

// How the chaos fault sends the reply it made: drawn with it, per request.
struct chaosTravel {
  bool delayed = false;               // a pause was drawn, even one of 0
  std::chrono::nanoseconds delay{0};  // before the first byte
  size_t pieceSize = 0;               // 0: in one piece
  std::chrono::nanoseconds pieceGap{0};
  bool hangUp = false;                // send `cut` bytes, then close the line
  size_t cut = 0;
};

// What the chaos fault drew, as the transcript's chaos= tag tells it: the
// draw's name, then ",delay=<N>us" and ",pieces=<N>" when those were drawn.
std::string chaosText(chaosDraw draw, const chaosTravel& travel);

// What the fault rules did to one request.
struct faultEffect {
  std::vector<faultKind> acted;    // kinds of the rules that acted, in rule order
  std::optional<chaosDraw> drawn;  // when the chaos fault acted
  chaosTravel chaos{};
  std::vector<size_t> rules{};  // the places of those rules in the settings', ascending
};

// How many bytes of garbage the flood fault sends in place of a reply:
// more than any reply or Modbus frame, so that a reader must give up.
inline constexpr size_t floodSize = 65536;

// Applies the rules whose window holds request `number` to the outcome of
// serving it at the module at address `unit`: a rule naming another unit
// passes it by. `before` holds that module's coils from before the request;
// `cleared` tells if the parser-clear sequence came right before it.
faultEffect applyFaults(const settings& s, uint64_t number, std::span<const uint8_t> request,
                        uint8_t before, bool cleared, outcome& out, uint8_t unit);

// What becomes of a connection the moment it is accepted.
enum class admissionVerdict {
  serve,
  close,  // at once, orderly: the client reads end of stream (drop)
  reset,  // at once, with a reset (refuse, or one-client while another is open)
};

struct admission {
  admissionVerdict verdict = admissionVerdict::serve;
  std::vector<faultKind> acted;  // kinds of the rules that acted, in rule order
};

// The rules whose window counts connections, for connection `number` (from
// 1, in the order accepted) while `othersOpen` other connections are open.
admission admit(const settings& s, uint64_t number, size_t othersOpen);

}  // namespace vandrik::sim
