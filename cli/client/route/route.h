// The four operations on business routes and policy routing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "cli/client/operation.h"

namespace cli::client::route {

struct AddMPRouteParams {
  bool All = false;                                       // header "All", always sent
  std::optional<std::vector<models::BusinessRoute>> Body;  // sent when present, also when empty
  std::chrono::milliseconds timeout = kDefaultTimeout;
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct DeleteMPRouteParams {
  bool All = false;  // header "All", always sent
  std::chrono::milliseconds timeout = kDefaultTimeout;
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct EnablePolicyRoutingParams {
  bool Enable = false;  // header "Enable", always sent
  std::chrono::milliseconds timeout = kDefaultTimeout;
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};
struct GetMPRouteParams {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  [[nodiscard]] common::Result<void> WriteToRequest(ClientRequest& r) const;
};

const OperationSpec& AddMPRouteSpec();
const OperationSpec& DeleteMPRouteSpec();
const OperationSpec& EnablePolicyRoutingSpec();
const OperationSpec& GetMPRouteSpec();

// The operation client; see mpclient::Client.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  OperationResult AddMPRoute(const AddMPRouteParams& p = {});
  OperationResult DeleteMPRoute(const DeleteMPRouteParams& p = {});
  OperationResult EnablePolicyRouting(const EnablePolicyRoutingParams& p = {});
  OperationResult GetMPRoute(const GetMPRouteParams& p = {});
  void SetTransport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace cli::client::route
