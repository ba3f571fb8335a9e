// mp-strandway: the acceleration daemon's main process and tunnel children.
//
// A tunnel child starts the multipath client against the record's gateways, hands captured
// flows to it through the capture stack the record names ("system" or "userspace"), and edits
// the client's own speed-mode rule tables through its control service.
#include <mutex>

#include "mpcore/accstart/client_rule_tables.h"
#include "mpcore/accstart/system_stack.h"
#include "mpcore/accstart/userspace_starter.h"
#include "mpcore/cmd/program.h"
#include "mpcore/multipath/starter.h"
#include "mpcore/multipath/userspace_adapter.h"
#include "mpcore/register/registration_client.h"
#include "mpcore/utils/telvane.h"

namespace {

// The capture stack the record names: the user-space one for its name, else the kernel-socket
// one (which refuses names it does not know).
class StackByName final : public mpcore::accstart::TunstackStarter {
 public:
  StackByName()
      : userspace_({}, [](mpcore::tun::Handler& h) -> std::shared_ptr<tunstack::proxy::Dialer> {
          return std::make_shared<mpcore::multipath::UserspaceDialer>(h);
        }) {}
  asio::awaitable<common::Result<std::unique_ptr<mpcore::accstart::Tunstack>>> Start(
      asio::any_io_executor ex, mpcore::tun::Handler& handler, const mpcore::accstart::TunstackSettings& settings,
      const std::string& name, int index) override {
    mpcore::accstart::TunstackStarter& starter =
        settings.Stack == "userspace" ? static_cast<mpcore::accstart::TunstackStarter&>(userspace_) : system_;
    auto started = co_await starter.Start(std::move(ex), handler, settings, name, index);
    co_return started;
  }

 private:
  mpcore::accstart::SystemTunstackStarter system_;
  mpcore::accstart::UserspaceTunstackStarter userspace_;
};

// The client starter with its event-loop thread, made at the first start: only a tunnel child
// needs it, and its thread then inherits the child's blocked SIGINT and SIGTERM.
class ClientOnFirstStart final : public mpcore::accstart::InstanceStarter {
 public:
  explicit ClientOnFirstStart(mpcore::rule::RuleTables& tables) : tables_(tables) {}
  common::Result<std::unique_ptr<mpcore::accstart::Instance>> StartInstance(
      const mpcore::accstart::InstanceConfig& config, mpcore::accstart::InstanceErrorHandler onError,
      const common::async::CancelToken& cancel) override {
    std::call_once(once_, [this] { starter_ = std::make_unique<mpcore::multipath::ClientInstanceStarter>(tables_); });
    return starter_->StartInstance(config, std::move(onError), cancel);
  }

 private:
  mpcore::rule::RuleTables& tables_;
  std::once_flag once_;
  std::unique_ptr<mpcore::multipath::ClientInstanceStarter> starter_;
};

}  // namespace

int main(int argc, char** argv) {
  static mpcore::rule::RuleTables tables;
  static mpcore::accstart::ClientRuleTables rules(tables);
  static ClientOnFirstStart instances(tables);
  static StackByName tunstacks;
  static mpcore::accstart::SteadySleeper sleeper;
  static mpcore::reg::RegistrationClient registrar(mpcore::reg::ClientSettingsFromEnvironment());
  mpcore::cmd::ProgramDeps deps;
  deps.child.instances = &instances;
  deps.child.tunstacks = &tunstacks;
  deps.child.rules = &rules;
  deps.child.metricRules = &rules;
  deps.child.sleeper = &sleeper;
  deps.child.registrar = &registrar;
  deps.child.stackStats = mpcore::accstart::UserspaceStackStatsText;
  deps.main.registrar = &registrar;
  deps.child.report = mpcore::utils::SendMessage;
  deps.main.report = mpcore::utils::SendMessage;
  return mpcore::cmd::ProgramMain(argc, argv, std::move(deps));
}
