/*
 * Builds and queries chains of failures held as shared, immutable data, where a null pointer
 * stands for success. Tagging and joining allocate new data that points at the existing causes and
 * members, so other holders of an error see no change. The two searches, by kind and by identity,
 * recurse through members first and the cause second.
 */
#include "error.h"

namespace vandrik {

std::string error::message() const { return data ? data->message : std::string(); }

error newError(std::string message) {
  auto data = std::make_shared<errorData>();
  data->message = std::move(message);
  return error{std::move(data)};
}

error withKind(error err, errorKind kind, int exceptionCode) {
  if (!err) return err;
  auto data = std::make_shared<errorData>(*err.data);
  data->kind = kind;
  data->exceptionCode = exceptionCode;
  return error{std::move(data)};
}

errorClass kindOf(const error& err) {
  if (!err) return {};
  // An error's own kind counts only when nothing beneath it has one: a timeout wrapped by an error
  // tagged io gives timeout.
  for (const error& m : err.data->members) {
    if (const errorClass c = kindOf(m); c.kind != errorKind::none) return c;
  }
  if (const errorClass c = kindOf(err.data->cause); c.kind != errorKind::none) return c;
  return {err.data->kind, err.data->exceptionCode};
}

error unwrap(const error& err) { return err ? err.data->cause : error{}; }

bool is(const error& err, const error& target) {
  if (!err || !target) return !err && !target;
  if (err.data == target.data) return true;
  for (const error& m : err.data->members) {
    if (is(m, target)) return true;
  }
  return is(err.data->cause, target);
}

error join(const std::vector<error>& errs) {
  auto data = std::make_shared<errorData>();
  for (const error& e : errs) {
    if (!e) continue;
    // Tests members, not the text, so an error with an empty message still gets its own line.
    if (!data->members.empty()) data->message += '\n';
    data->message += e.message();
    data->members.push_back(e);
  }
  if (data->members.empty()) return error{};
  return error{std::move(data)};
}

}  // namespace vandrik
