// mpgateway: the gateway side of multipath sessions, for tests and demos (see README.md).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "gateway/gateway.h"
#include "gateway/options.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto settings = gateway::ParseSettings(args);
  if (!settings) {
    if (settings.error().Text() == common::FlagSet::kHelpRequested) {
      std::fputs(gateway::Usage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "mpgateway: %s\n%s", settings.error().Text().c_str(), gateway::Usage().c_str());
    return 2;
  }
  if (auto level = common::log::ParseLevel(settings->logLevel)) common::log::SetLevel(*level);

  // Declared as run by one thread: what that thread posts (a session's wake-ups, its readers' and
  // send queues' resumptions) goes to its own queue without waking the poller through a system
  // call; posts from other threads still take the lock and wake it.
  asio::io_context ctx{1};
  auto g = gateway::Gateway::Start(ctx.get_executor(), std::move(*settings));
  if (!g) {
    LOG_ERROR("start gateway: {}", g.error().Text());
    common::log::Flush();
    return 1;
  }
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&ctx, gw = *g](const asio::error_code& ec, int sig) {
    if (ec) return;
    LOG_INFO("signal {}: stopping", sig);
    asio::co_spawn(
        ctx,
        [gw, &ctx]() -> asio::awaitable<void> {
          co_await gw->Stop();
          ctx.stop();
        },
        asio::detached);
  });
  LOG_INFO("gateway ready");
  // One thread: the sessions, the command socket and stopping share it, so none of them races.
  ctx.run();
  common::log::Flush();
  return 0;
}
