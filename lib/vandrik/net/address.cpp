#include "address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "vandrik/quote.h"

namespace vandrik::net {

namespace {

constexpr std::string_view schemeMark = "://";

bool digitsOnly(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The labels of a host, the text between its dots.
template <typename Each>
bool everyLabel(std::string_view host, Each each) {
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    if (!each(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A host name as DNS and /etc/hosts write them: labels of 1 to 63
// letters, digits, '-' and '_', between dots. Anything else (blanks, '@',
// a '/' of a path) would only fail later, less clearly.
bool nameForm(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return everyLabel(host, [](std::string_view label) {
    return !label.empty() && label.size() <= 63 && std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
  });
}

// A host made of numbers alone is an IPv4 address to the resolver, which
// reads inet_aton's forms too: one to four parts, each decimal, octal
// after a 0 or hexadecimal after 0x ("0x7f.1" and "2130706433" are both
// 127.0.0.1). Taken for a name, such a typo would connect somewhere
// else without a word; only the dotted-decimal form is an address here.
bool ipv4Form(std::string_view host) {
  return everyLabel(host, [](std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
      return std::all_of(label.begin() + 2, label.end(), hexDigit);
    }
    return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

result<uint16_t> parsePort(std::string_view text) {
  if (!digitsOnly(text)) return {0, errorf("port {} is not a number", quote(text))};
  // Leading zeros are fine; more than five digits is out of range anyway.
  const std::string_view trimmed = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (trimmed.size() > 5) return {0, newError("port must be between 1 and 65535")};
  unsigned value = 0;
  for (const char c : trimmed) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return {0, newError("port must be between 1 and 65535")};
  return {static_cast<uint16_t>(value), {}};
}

// The host of "HOST[:PORT]" and what follows it (":PORT", or nothing).
error splitHost(std::string_view rest, std::string& host, std::string_view& tail) {
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return newError("IPv6 address without its closing ]");
    host = std::string(rest.substr(1, close - 1));
    tail = rest.substr(close + 1);
    in6_addr ignored{};
    if (host.empty()) return newError("no host");
    if (inet_pton(AF_INET6, host.c_str(), &ignored) != 1) {
      return errorf("{} is not an IPv6 address", quote(host));
    }
    return {};
  }
  const size_t colon = rest.find(':');
  host = std::string(rest.substr(0, colon));
  tail = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
  // A second colon: an IPv6 address written without its brackets.
  if (tail.find(':', 1) != std::string_view::npos) {
    return newError("an IPv6 address goes in brackets: [ADDRESS]:PORT");
  }
  if (host.empty()) return newError("no host");
  if (ipv4Form(host)) {
    in_addr ignored{};
    if (inet_pton(AF_INET, host.c_str(), &ignored) != 1) {
      return errorf("{} is not an IPv4 address", quote(host));
    }
    return {};
  }
  if (!nameForm(host)) return errorf("{} is not an address or a host name", quote(host));
  return {};
}

}  // namespace

bool isNetworkPort(std::string_view port) {
  const size_t mark = port.find(schemeMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  // A scheme is a word: a path such as "./a://b" has a slash before it.
  const std::string_view scheme = port.substr(0, mark);
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
  });
}

result<endpoint> parseEndpoint(std::string_view port) {
  result<endpoint> out;
  const size_t mark = port.find(schemeMark);
  if (mark == std::string_view::npos) return {{}, newError("no scheme (want tcp:// or rtu+tcp://)")};
  const std::string_view scheme = port.substr(0, mark);
  if (scheme == "tcp") {
    out.value.kind = framing::mbap;
  } else if (scheme == "rtu+tcp") {
    out.value.kind = framing::rtu;
  } else {
    return {{}, errorf("unknown scheme {} (want tcp or rtu+tcp)", quote(scheme))};
  }

  std::string_view tail;
  if (error err = splitHost(port.substr(mark + schemeMark.size()), out.value.host, tail)) {
    return {{}, err};
  }
  if (tail.empty()) {
    if (out.value.kind == framing::rtu) {
      return {{}, newError("rtu+tcp:// needs a port: serial servers use many")};
    }
    out.value.port = modbusTCPPort;
    return out;
  }
  if (tail.front() != ':') return {{}, errorf("unexpected {} after the host", quote(tail))};
  const result<uint16_t> number = parsePort(tail.substr(1));
  if (number.err) return {{}, number.err};
  out.value.port = number.value;
  return out;
}

std::string hostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace vandrik::net
