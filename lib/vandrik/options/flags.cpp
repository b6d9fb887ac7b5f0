#include "flags.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>

#include "vandrik/quote.h"

namespace vandrik::options {
namespace {

// kindOf reads the kind off the variant's index.
template <flagKind kind, typename field>
constexpr bool bindsTo =
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(kind), flagTarget>, field*>;
static_assert(std::variant_size_v<flagTarget> == 5 && bindsTo<flagKind::text, std::string> &&
                  bindsTo<flagKind::signedInt, int64_t> && bindsTo<flagKind::unsignedInt, uint64_t> &&
                  bindsTo<flagKind::boolean, bool> && bindsTo<flagKind::duration, duration>,
              "flagKind follows the order of flagTarget");

void add(flagSet& set, std::string name, std::string help, flagTarget target) {
  set.flags.push_back(flag{std::move(name), std::move(help), target});
}

// Stores a value word into a non-boolean flag's field; the field is left
// alone when the word is rejected.
valueFault store(const flag& f, std::string_view value) {
  switch (kindOf(f)) {
    case flagKind::text:
      *std::get<std::string*>(f.target) = std::string(value);
      return valueFault::none;
    case flagKind::signedInt: {
      const parsed<int64_t> v = parseSigned(value);
      if (v.ok()) *std::get<int64_t*>(f.target) = v.value;
      return v.fault;
    }
    case flagKind::unsignedInt: {
      const parsed<uint64_t> v = parseUnsigned(value);
      if (v.ok()) *std::get<uint64_t*>(f.target) = v.value;
      return v.fault;
    }
    case flagKind::boolean: {
      const parsed<bool> v = parseBool(value);
      if (v.ok()) *std::get<bool*>(f.target) = v.value;
      return v.fault;
    }
    case flagKind::duration: {
      const parsed<duration> v = parseDuration(value);
      if (v.ok()) *std::get<duration*>(f.target) = v.value;
      return v.fault;
    }
  }
  return valueFault::syntax;
}

bool wasGiven(const flagSet& set, const flag& f) {
  return std::find(set.given.begin(), set.given.end(), f.name) != set.given.end();
}

void noteGiven(flagSet& set, const flag& f) {
  if (!wasGiven(set, f)) set.given.push_back(f.name);
}

}  // namespace

void addText(flagSet& set, std::string* field, std::string name, std::string defaultValue,
             std::string help) {
  *field = std::move(defaultValue);
  add(set, std::move(name), std::move(help), field);
}

void addSigned(flagSet& set, int64_t* field, std::string name, int64_t defaultValue,
               std::string help) {
  *field = defaultValue;
  add(set, std::move(name), std::move(help), field);
}

void addUnsigned(flagSet& set, uint64_t* field, std::string name, uint64_t defaultValue,
                 std::string help) {
  *field = defaultValue;
  add(set, std::move(name), std::move(help), field);
}

void addBool(flagSet& set, bool* field, std::string name, bool defaultValue, std::string help) {
  *field = defaultValue;
  add(set, std::move(name), std::move(help), field);
}

void addDuration(flagSet& set, duration* field, std::string name, duration defaultValue,
                 std::string help) {
  *field = defaultValue;
  add(set, std::move(name), std::move(help), field);
}

const flag* findFlag(const flagSet& set, std::string_view name) {
  for (const flag& f : set.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

error parse(flagSet& set, const std::vector<std::string>& words) {
  set.args.clear();
  set.given.clear();
  size_t next = 0;
  while (next < words.size()) {
    const std::string& word = words[next];

    // "-" and words without a leading dash are the first positional word.
    if (word.size() < 2 || word[0] != '-') break;
    // "--" ends the flags and is dropped.
    if (word == "--") {
      ++next;
      break;
    }
    ++next;

    // -name and --name are the same flag; a third dash or a bare "=" is not.
    std::string_view body(word);
    body.remove_prefix(word[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return errorf("bad flag syntax: {}", printableWord(word));
    }

    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }

    const flag* f = findFlag(set, name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return helpRequested();
      // The dash goes inside the quotes of a name that needs them.
      return errorf("flag provided but not defined: {}", printableWord(fmt::format("-{}", name)));
    }

    // The flag's second mention, whatever its value: a value given twice
    // is more often a mistake (two settings merged) than a correction.
    if (set.refuseRepeats && wasGiven(set, *f)) {
      return errorf("flag provided twice: -{}", f->name);
    }

    // A boolean flag takes a value only when joined with "=", so that
    // "-on false" means -on and then the positional word false.
    if (kindOf(*f) == flagKind::boolean) {
      if (!hasValue) {
        *std::get<bool*>(f->target) = true;
        noteGiven(set, *f);
        continue;
      }
      if (const valueFault fault = store(*f, value); fault != valueFault::none) {
        return errorf("invalid boolean value {} for -{}: {}", quote(value), name,
                      reasonText(fault));
      }
      noteGiven(set, *f);
      continue;
    }

    // Any other flag takes the next word, even one that looks like a flag.
    if (!hasValue) {
      if (next == words.size()) return errorf("flag needs an argument: -{}", name);
      value = words[next++];
    }
    if (const valueFault fault = store(*f, value); fault != valueFault::none) {
      return errorf("invalid value {} for flag -{}: {}", quote(value), name, reasonText(fault));
    }
    noteGiven(set, *f);
  }
  set.args.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  return {};
}

error helpRequested() {
  // Made once and never changed: identity, not text, is what callers test.
  static const error requested = newError("flag: help requested");
  return requested;
}

error unexpectedArguments(const flagSet& set) {
  if (set.args.empty()) return {};
  std::vector<std::string> shown;
  for (const std::string& word : set.args) shown.push_back(printableWord(word));
  return errorf("unexpected arguments: [{}]", fmt::join(shown, " "));
}

}  // namespace vandrik::options
