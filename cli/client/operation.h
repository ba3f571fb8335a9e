// The pattern shared by the ten operations: an operation table row, its reply types, the status
// error for replies it does not expect, and one generic call over the transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/client/transport.h"
#include "cli/models/models.h"

namespace cli::client {

// The payload a reply type carries.
enum class PayloadKind { kNone, kUserError, kStatus, kSpeedModeRuleList, kBusinessRouteList };

// One reply type of an operation: status code, type name ("AddSpeedModeRulesBadRequest").
struct ReplySpec {
  int code;
  std::string_view type_name;
  PayloadKind payload;
};

// One operation: its name, method, path pattern and the replies it knows.
struct OperationSpec {
  std::string_view name;     // "AddSpeedModeRules"
  std::string_view method;   // "POST"
  std::string_view pattern;  // "/client/multi-mode"
  std::vector<ReplySpec> replies;

  // "[POST /client/multi-mode] AddSpeedModeRules": the status-error name.
  std::string StatusErrorName() const;
  const ReplySpec* Find(int code) const;
};

using Payload = std::variant<std::monostate, models::UserError, models::Status,
                             std::optional<std::vector<models::SpeedModeRule>>,
                             std::optional<std::vector<models::BusinessRoute>>>;

// A reply value of one of the operation's reply types. The 200 type is the success value; the
// others come back as errors (inside OperationError).
class ReplyValue {
 public:
  ReplyValue(const OperationSpec* op, const ReplySpec* spec, Payload payload)
      : op_(op), spec_(spec), payload_(std::move(payload)) {}

  std::string_view TypeName() const { return spec_->type_name; }
  int Code() const { return spec_->code; }
  bool IsCode(int code) const { return code == Code(); }
  bool IsSuccess() const { return Code() == 200; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return Code() == 400 || Code() == 404 || Code() == 405; }
  bool IsServerError() const { return Code() == 500; }
  // "[POST /client/multi-mode][400] addSpeedModeRulesBadRequest  &{Message:...}"; a type
  // without payload ends in one blank.
  std::string Error() const;
  std::string String() const { return Error(); }

  // True when the reply type carries a payload at all.
  bool HasPayloadType() const { return spec_->payload != PayloadKind::kNone; }
  const Payload& GetPayload() const { return payload_; }
  // The payload in its printed form when present: a record, or a list that is not absent.
  std::optional<std::string> PayloadText() const;

 private:
  const OperationSpec* op_;
  const ReplySpec* spec_;
  Payload payload_;
};

// The run time's error for a reply status the reader does not expect.
struct StatusError {
  std::string operation;  // the status-error name
  int code = 0;
  std::string Error() const;  // "%s (status %d): {}"
  bool IsSuccess() const { return code / 100 == 2; }
  bool IsRedirect() const { return code / 100 == 3; }
  bool IsClientError() const { return code / 100 == 4; }
  bool IsServerError() const { return code / 100 == 5; }
  bool IsCode(int c) const { return c == code; }
};

// The error side of an operation call: a failure of the request or the decoding, a status error,
// or one of the operation's non-200 replies.
class OperationError {
 public:
  OperationError(common::Error e) : value_(std::move(e)) {}  // NOLINT: implicit by design
  OperationError(StatusError e) : value_(std::move(e)) {}    // NOLINT
  OperationError(ReplyValue r) : value_(std::move(r)) {}     // NOLINT

  std::string Text() const;
  const ReplyValue* Reply() const { return std::get_if<ReplyValue>(&value_); }
  const StatusError* Status() const { return std::get_if<StatusError>(&value_); }
  const common::Error* Failure() const { return std::get_if<common::Error>(&value_); }

  // The body of the daemon's failure reply as it came (empty when there was no reply or no
  // body): what the daemon said even when the operation's reply type holds none of it.
  const std::string& DaemonBody() const { return daemon_body_; }
  OperationError&& WithDaemonBody(std::string body) && {
    daemon_body_ = std::move(body);
    return std::move(*this);
  }

 private:
  std::variant<common::Error, StatusError, ReplyValue> value_;
  std::string daemon_body_;
};

using OperationResult = std::expected<ReplyValue, OperationError>;

// Reads a reply for `op`: picks the reply type by status, decodes its payload with `consumer`
// (a body holding no value leaves the payload empty), and returns 200 as success and any other
// known reply as error; an unknown status gives the StatusError.
OperationResult ReadReply(const OperationSpec& op, const ClientResponse& reply,
                          const Consumer& consumer);

// Fills the operation description for `op` and submits it through `transport`.
OperationResult Call(Transport& transport, const OperationSpec& op,
                     std::function<common::Result<void>(ClientRequest&)> write_request,
                     std::optional<common::async::CancelToken> context = std::nullopt);

// "true" or "false": the text of a bool header parameter.
const char* BoolHeaderText(bool v);

// What the operation clients share: the transport they submit through and the call of one
// operation with a parameters record (anything with `Result<void> WriteToRequest(ClientRequest&)
// const`, which fills the request).
class OperationClient {
 public:
  explicit OperationClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  void SetTransport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }

 protected:
  template <typename Params>
  OperationResult Invoke(const OperationSpec& op, const Params& p) {
    return Call(*transport_, op, [&p](ClientRequest& r) { return p.WriteToRequest(r); },
                p.Context);
  }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace cli::client
