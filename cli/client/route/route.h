// The four operations on business routes and policy routing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/client/operation.h"

namespace cli::client::route {

struct AddMPRouteParams {
  bool All = false;                                       // header "All", always sent
  std::optional<std::vector<models::BusinessRoute>> Body;  // sent when present, also when empty
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  AddMPRouteParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  AddMPRouteParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  AddMPRouteParams& WithAll(bool v) { All = std::move(v); return *this; }
  void SetAll(bool v) { All = std::move(v); }
  AddMPRouteParams& WithBody(std::optional<std::vector<models::BusinessRoute>> v) { Body = std::move(v); return *this; }
  void SetBody(std::optional<std::vector<models::BusinessRoute>> v) { Body = std::move(v); }
  AddMPRouteParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct DeleteMPRouteParams {
  bool All = false;  // header "All", always sent
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  DeleteMPRouteParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  DeleteMPRouteParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  DeleteMPRouteParams& WithAll(bool v) { All = std::move(v); return *this; }
  void SetAll(bool v) { All = std::move(v); }
  DeleteMPRouteParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct EnablePolicyRoutingParams {
  bool Enable = false;  // header "Enable", always sent
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  EnablePolicyRoutingParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  EnablePolicyRoutingParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  EnablePolicyRoutingParams& WithEnable(bool v) { Enable = std::move(v); return *this; }
  void SetEnable(bool v) { Enable = std::move(v); }
  EnablePolicyRoutingParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct GetMPRouteParams {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<common::async::CancelToken> Context;  // absent: the time-out is the deadline
  GetMPRouteParams& WithTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  GetMPRouteParams& WithContext(common::async::CancelToken c) { Context = std::move(c); return *this; }
  void SetContext(common::async::CancelToken c) { Context = std::move(c); }
  GetMPRouteParams& WithDefaults() { return *this; }  // no parameter has a default
  void SetDefaults() {}
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};

// Constructors of the parameters records.
inline AddMPRouteParams NewAddMPRouteParams() { return {}; }  // time-out 30 s, nothing else set
inline DeleteMPRouteParams NewDeleteMPRouteParams() { return {}; }  // time-out 30 s, nothing else set
inline EnablePolicyRoutingParams NewEnablePolicyRoutingParams() { return {}; }  // time-out 30 s, nothing else set
inline GetMPRouteParams NewGetMPRouteParams() { return {}; }  // time-out 30 s, nothing else set

const OperationSpec& AddMPRouteSpec();
const OperationSpec& DeleteMPRouteSpec();
const OperationSpec& EnablePolicyRoutingSpec();
const OperationSpec& GetMPRouteSpec();

// The operation client; see mpclient::Client.
class Client : public OperationClient {
 public:
  using OperationClient::OperationClient;

  OperationResult AddMPRoute(const AddMPRouteParams& p = {});
  OperationResult DeleteMPRoute(const DeleteMPRouteParams& p = {});
  OperationResult EnablePolicyRouting(const EnablePolicyRoutingParams& p = {});
  OperationResult GetMPRoute(const GetMPRouteParams& p = {});
};

}  // namespace cli::client::route
