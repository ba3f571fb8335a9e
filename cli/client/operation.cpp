/*
 * Runs one REST operation from its table row and shapes the outcome. Call copies the row into a
 * description and submits it with a reader; the reader looks up the status code, decodes the body
 * into the payload kind the row names, and returns a reply value for 200 or an error for anything
 * else. The remaining code renders replies and errors as text.
 */
#include "cli/client/operation.h"

#include <cctype>
#include <cstdio>

namespace cli::client {
namespace {

// Prints the addresses of the elements, not their contents, so the text changes from run to run.
// An absent list and an empty one both give "[]".
template <typename T>
std::string AddressList(const std::optional<std::vector<T>>& list) {
  std::string out = "[";
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&(*list)[i]));
      if (i > 0) out += ' ';
      out += buf;
    }
  }
  return out + "]";
}

struct DebugTextOf {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const models::UserError& v) const { return models::DebugText(v); }
  std::string operator()(const models::Status& v) const { return models::DebugText(v); }
  template <typename T>
  std::string operator()(const std::optional<std::vector<T>>& v) const {
    return AddressList(v);
  }
};

// Yields nullopt when there is nothing to print: no payload, or an absent list. A list that is
// present but empty is still encoded.
struct PrintedFormOf {
  std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
  std::optional<std::string> operator()(const models::UserError& v) const {
    return models::StandardEncoding(v);
  }
  std::optional<std::string> operator()(const models::Status& v) const {
    return models::StandardEncoding(v);
  }
  template <typename T>
  std::optional<std::string> operator()(const std::optional<std::vector<T>>& v) const {
    if (!v) return std::nullopt;
    return models::StandardEncoding(v);
  }
};

// When the consumer yields no JSON value, the result is a default payload of the right kind, not
// an error; for the list kinds that is an absent list.
common::Result<Payload> DecodePayload(PayloadKind kind, const std::optional<common::Json>& value) {
  auto wrap = [](auto result) -> common::Result<Payload> {
    if (!result) return std::unexpected(result.error());
    return Payload(std::move(*result));
  };
  switch (kind) {
    case PayloadKind::kNone: return Payload{};
    case PayloadKind::kUserError:
      return value ? wrap(models::FromJson<models::UserError>(*value)) : Payload(models::UserError{});
    case PayloadKind::kStatus:
      return value ? wrap(models::FromJson<models::Status>(*value)) : Payload(models::Status{});
    case PayloadKind::kSpeedModeRuleList:
      return value ? wrap(models::ListFromJson<models::SpeedModeRule>(*value))
                   : Payload(std::optional<std::vector<models::SpeedModeRule>>{});
    case PayloadKind::kBusinessRouteList:
      return value ? wrap(models::ListFromJson<models::BusinessRoute>(*value))
                   : Payload(std::optional<std::vector<models::BusinessRoute>>{});
  }
  return Payload{};
}

}  // namespace

std::string OperationSpec::StatusErrorName() const {
  return "[" + std::string(method) + " " + std::string(pattern) + "] " + std::string(name);
}

// The result points into this spec's replies, so it must not outlive the spec.
const ReplySpec* OperationSpec::Find(int code) const {
  for (const auto& r : replies) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

std::string ReplyValue::Error() const {
  std::string name(spec_->type_name);
  // The cast matters because tolower is undefined for negative char values. A 404 from GetMPStatus
  // starts "[GET /client/mp-strandway][404] getMPStatusNotFound ".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "[" + std::string(op_->method) + " " + std::string(op_->pattern) + "][" +
                     std::to_string(Code()) + "] " + name + " ";
  if (HasPayloadType()) text += " " + std::visit(DebugTextOf{}, payload_);
  return text;
}

std::optional<std::string> ReplyValue::PayloadText() const {
  return std::visit(PrintedFormOf{}, payload_);
}

// The "{}" is literal text. A 403 from StopMPClient gives "[DELETE /client/mp-strandway]
// StopMPClient (status 403): {}".
std::string StatusError::Error() const {
  return operation + " (status " + std::to_string(code) + "): {}";
}

std::string OperationError::Text() const {
  if (const auto* f = Failure()) return f->Text();
  if (const auto* s = Status()) return s->Error();
  // Reached when the error is neither a failure nor a status error, so Reply() is dereferenced
  // without a check.
  return Reply()->Error();
}

OperationResult ReadReply(const OperationSpec& op, const ClientResponse& reply,
                          const Consumer& consumer) {
  const ReplySpec* spec = op.Find(reply.code);
  if (spec == nullptr) {
    OperationError e(StatusError{op.StatusErrorName(), reply.code});
    // What the daemon said about a refused request; an unexpected success status has no reason.
    if (reply.code >= 400) return std::unexpected(std::move(e).WithDaemonBody(reply.body));
    return std::unexpected(std::move(e));
  }
  Payload payload;
  if (spec->payload != PayloadKind::kNone) {
    auto value = consumer(reply.body);
    // A body that cannot be read or decoded replaces the reply with a plain failure, whatever the
    // status code was, and the daemon's body is not attached.
    if (!value) return std::unexpected(OperationError(value.error()));
    auto decoded = DecodePayload(spec->payload, *value);
    if (!decoded) return std::unexpected(OperationError(decoded.error()));
    payload = std::move(*decoded);
  }
  ReplyValue result(&op, spec, std::move(payload));
  // Only 200 counts as success; any other listed code returns the decoded reply as the error.
  if (spec->code == 200) return result;
  return std::unexpected(OperationError(std::move(result)).WithDaemonBody(reply.body));
}

OperationResult Call(Transport& transport, const OperationSpec& op,
                     std::function<common::Result<void>(ClientRequest&)> write_request,
                     std::optional<common::async::CancelToken> context) {
  OperationDescription<ReplyValue, OperationError> desc;
  desc.id = std::string(op.name);
  desc.method = std::string(op.method);
  desc.path_pattern = std::string(op.pattern);
  desc.produces = {kJsonMime};
  desc.consumes = {kJsonMime};
  desc.schemes = {"http"};
  desc.params = std::move(write_request);
  desc.context = std::move(context);
  // The reader holds op by reference and the reply value keeps its address, so op must outlive
  // both the call and its result. The static rows meet this.
  desc.reader = [&op](const ClientResponse& reply, const Consumer& consumer) {
    return ReadReply(op, reply, consumer);
  };
  return transport.Submit(desc);
}

const char* BoolHeaderText(bool v) { return v ? "true" : "false"; }

}  // namespace cli::client
