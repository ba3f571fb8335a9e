// The tunnel child's seam to the client (accstart::InstanceStarter) over the Instance: the
// start configuration becomes the client's, and each client runs on the starter's own event
// loop thread, so the child's blocking start and stop calls never wait on the loop they run on.
#pragma once

#include <memory>

#include "mpcore/accstart/instance.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/rule/rules.h"

namespace mpcore::multipath {

// The client configuration of a start: every field of `c` in its place; the gateway chain is
// always verified (Tls.caFile or the system roots, Tls.serverName when set). An empty session
// record keeps the client's session defaults.
Config FromInstanceConfig(const accstart::InstanceConfig& c);

class ClientInstanceStarter final : public accstart::InstanceStarter {
 public:
  // `rules` are the speed-mode tables the flows are classified by; they outlive the starter.
  explicit ClientInstanceStarter(rule::RuleTables& rules);
  ~ClientInstanceStarter() override;

  // Blocks until the start has ended; `cancel` stops a start in progress (its attempts end) and,
  // later, the started client.
  common::Result<std::unique_ptr<accstart::Instance>> StartInstance(const accstart::InstanceConfig& config,
                                                                    accstart::InstanceErrorHandler onError,
                                                                    const common::async::CancelToken& cancel) override;
  // Installs the process-wide sample handler of the sessions over `store`.
  void SetSampleStore(localgrpc::SampleStore* store, int intervalSeconds) override;

  struct Loop;

 private:
  rule::RuleTables& rules_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace mpcore::multipath
