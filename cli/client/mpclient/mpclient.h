// The six operations on the acceleration client and its speed-mode rules.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "cli/client/operation.h"

namespace cli::client::mpclient {

// Parameters records: each writes itself into the request (time-out, header and body
// parameters). The time-out starts at 30 s.
struct AddSpeedModeRulesParams {
  std::optional<models::SpeedModeRule> Body;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  AddSpeedModeRulesParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  AddSpeedModeRulesParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  AddSpeedModeRulesParams& WithBody(std::optional<models::SpeedModeRule> v) { Body = std::move(v); return *this; }
  void SetBody(std::optional<models::SpeedModeRule> v) { Body = std::move(v); }
  AddSpeedModeRulesParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct DeleteSpeedModeRulesParams {
  std::optional<bool> All;  // header "All" only when present
  std::optional<models::SpeedModeRule> Body;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  DeleteSpeedModeRulesParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  DeleteSpeedModeRulesParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  DeleteSpeedModeRulesParams& WithAll(std::optional<bool> v) { All = std::move(v); return *this; }
  void SetAll(std::optional<bool> v) { All = std::move(v); }
  DeleteSpeedModeRulesParams& WithBody(std::optional<models::SpeedModeRule> v) { Body = std::move(v); return *this; }
  void SetBody(std::optional<models::SpeedModeRule> v) { Body = std::move(v); }
  DeleteSpeedModeRulesParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct GetMPStatusParams {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  GetMPStatusParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  GetMPStatusParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  GetMPStatusParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct GetSpeedModeRulesParams {
  std::optional<bool> All;
  std::optional<models::SpeedModeRule> Body;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  GetSpeedModeRulesParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  GetSpeedModeRulesParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  GetSpeedModeRulesParams& WithAll(std::optional<bool> v) { All = std::move(v); return *this; }
  void SetAll(std::optional<bool> v) { All = std::move(v); }
  GetSpeedModeRulesParams& WithBody(std::optional<models::SpeedModeRule> v) { Body = std::move(v); return *this; }
  void SetBody(std::optional<models::SpeedModeRule> v) { Body = std::move(v); }
  GetSpeedModeRulesParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct StartMPClientParams {
  std::optional<models::Client> Body;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  StartMPClientParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  StartMPClientParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  StartMPClientParams& WithBody(std::optional<models::Client> v) { Body = std::move(v); return *this; }
  void SetBody(std::optional<models::Client> v) { Body = std::move(v); }
  StartMPClientParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct StopMPClientParams {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  StopMPClientParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  StopMPClientParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  StopMPClientParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};

// Constructors of the parameters records.
inline AddSpeedModeRulesParams NewAddSpeedModeRulesParams() { return {}; }  // time-out 30 s, nothing else set
inline DeleteSpeedModeRulesParams NewDeleteSpeedModeRulesParams() { return {}; }  // time-out 30 s, nothing else set
inline GetMPStatusParams NewGetMPStatusParams() { return {}; }  // time-out 30 s, nothing else set
inline GetSpeedModeRulesParams NewGetSpeedModeRulesParams() { return {}; }  // time-out 30 s, nothing else set
inline StartMPClientParams NewStartMPClientParams() { return {}; }  // time-out 30 s, nothing else set
inline StopMPClientParams NewStopMPClientParams() { return {}; }  // time-out 30 s, nothing else set

// The operation table rows of this package.
const OperationSpec& AddSpeedModeRulesSpec();
const OperationSpec& DeleteSpeedModeRulesSpec();
const OperationSpec& GetMPStatusSpec();
const OperationSpec& GetSpeedModeRulesSpec();
const OperationSpec& StartMPClientSpec();
const OperationSpec& StopMPClientSpec();

// The operation client. A call without parameters uses a fresh record. Each call returns the
// 200 reply value or an OperationError (request failure, status error or non-200 reply).
class Client : public OperationClient {
 public:
  using OperationClient::OperationClient;

  OperationResult AddSpeedModeRules(const AddSpeedModeRulesParams& p = {});
  OperationResult DeleteSpeedModeRules(const DeleteSpeedModeRulesParams& p = {});
  OperationResult GetMPStatus(const GetMPStatusParams& p = {});
  OperationResult GetSpeedModeRules(const GetSpeedModeRulesParams& p = {});
  OperationResult StartMPClient(const StartMPClientParams& p = {});
  OperationResult StopMPClient(const StopMPClientParams& p = {});
};

}  // namespace cli::client::mpclient
