/*
 * Builds Error values on shared nodes that stay constant once stored, so a copy shares its node
 * and a change means a new one. Wrap and Join compose a text and pass it to WithCause, which keeps
 * the causes that Is() later searches depth first. ErrnoError turns system error codes into such
 * values, some with a sentinel.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zelk {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, {}, nullptr, nullptr})) {}

Error::Error(const ErrorId& id) : node_(std::make_shared<Node>(Node{std::string(id.text), &id, {}, nullptr, nullptr})) {}

Error::Error(const ErrorId& id, std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), &id, {}, nullptr, nullptr})) {}

Error Error::WithCause(std::string message, std::vector<Error> causes) {
  Error err(std::move(message));
  // The new node has no id, so Is() can match the result only through its causes; an empty list
  // leaves a plain error.
  if (!causes.empty()) err.node_ = std::make_shared<Node>(Node{err.Message(), nullptr, std::move(causes), nullptr, nullptr});
  return err;
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string message;
  if (auto at = format.find("%w"); at != std::string_view::npos) {
    // Only the first "%w" is replaced: "dial: %w" around "EOF" gives "dial: EOF".
    message.append(format.substr(0, at)).append(cause.Message()).append(format.substr(at + 2));
  } else {
    message.assign(format);
  }
  return WithCause(std::move(message), {cause});
}

Error Error::Join(std::vector<Error> errors) {
  std::string message;
  for (const auto& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return WithCause(std::move(message), std::move(errors));
}

Error Error::withDetail(std::shared_ptr<const void> detail, const void* tag) const {
  Error err = *this;
  // Works on a copy, since other Errors may share the node and must not gain the record.
  auto node = std::make_shared<Node>(*node_);
  node->detail = std::move(detail);
  node->detailTag = tag;
  err.node_ = std::move(node);
  return err;
}

bool Is(const Error& err, const ErrorId& id) {
  if (err.Id() == &id) return true;
  for (const auto& cause : err.Causes()) {
    if (Is(cause, id)) return true;
  }
  return false;
}

Error ErrnoError(int err) {
  // The C library capitalises its texts ("Connection refused"); error chains
  // read better in lower case, as "failed to connect: connection refused".
  std::string text = std::strerror(err);
  // A second capital marks an acronym, which is left alone: "RPC failed" would keep its R.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  switch (err) {
    case ECONNREFUSED: return Error(ErrConnectionRefused, std::move(text));
    case EADDRINUSE: return Error(ErrAddressInUse, std::move(text));
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN: return Error(ErrConnectionLost, std::move(text));
    default: return Error(std::move(text));
  }
}

}  // namespace zelk
