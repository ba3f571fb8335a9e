/*
 * Runs the daemon from command line to exit. RunDaemon blocks the stop signals, reads options and
 * settings, checks the port and for another instance, and binds the REST address before it touches
 * rules, routes or the core. It then builds the components as its own locals, wired together by
 * lambdas that capture them by reference, so the order of declaration and start matters.
 * Background threads run the controller stream and wait for a signal, while the calling thread
 * ends up serving HTTP. Once components run, the process leaves through ExitNow rather than by
 * returning, so those locals are not destroyed under running threads.
 */
#include "pkg/cmd/pathwarden/daemon.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/build_info.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "pkg/api/callback_endpoints.h"
#include "pkg/api/client_endpoints.h"
#include "pkg/api/diagnosis_endpoint.h"
#include "pkg/api/http_server.h"
#include "pkg/api/mock_routes.h"
#include "pkg/api/router.h"
#include "pkg/api/rule_endpoints.h"
#include "pkg/api/static_files.h"
#include "pkg/callback/callback_store.h"
#include "pkg/client/config_store.h"
#include "pkg/client/net_view.h"
#include "pkg/client/seams.h"
#include "pkg/client/supervisor.h"
#include "pkg/controller/controller.h"
#include "pkg/diagnosis/log_upload.h"
#include "pkg/probe/bypass.h"
#include "pkg/route/business/biz_routes.h"
#include "pkg/route/business/route_config.h"
#include "pkg/route/iprule/iprule.h"
#include "pkg/route/iprule/policy_route.h"
#include "pkg/route/iprule/routes.h"
#include "pkg/rule/control_link.h"
#include "pkg/rule/rule_store.h"
#include "pkg/utils/http/http_client.h"
#include "pkg/utils/utils.h"
#include "pkg/wireguard/wireguard.h"

namespace pkg::cmd {
namespace {

bool IsLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return ip == "localhost";
}

// Case does not matter: "WARN" is looked up as "warn". "panic" is mapped to the fatal level before
// the parser sees it, and a name the parser rejects falls back to info instead of stopping the
// start.
common::log::Level LevelOf(const std::string& name) {
  std::string l = name;
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "panic") return common::log::Level::kFatal;
  auto r = common::log::ParseLevel(l);
  return r ? *r : common::log::Level::kInfo;
}

// Ends the process without running destructors or exit handlers, because detached threads may
// still use RunDaemon's locals. _exit does not write out buffered output either, so the log and
// the stdio streams have to be flushed first.
[[noreturn]] void ExitNow(int status) {
  common::log::Flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

namespace {

// The policy-route manager as the configuration update and the REST switch see it.
class PolicyRoutes final : public client::PolicyRouteService, public api::PolicyRouteSwitch {
 public:
  // Keeps a reference and no state of its own, so the manager must outlive this object. Both
  // interfaces therefore see the same manager state.
  explicit PolicyRoutes(route::iprule::IpRuleManager& m) : m_(m) {}
  bool Enabled() override { return m_.Enabled(); }
  common::Result<void> DeletePolicyRouteForIfs(const std::string& ifname) override {
    return m_.DeletePolicyRouteForIfs(ifname);
  }
  void AddIfRuleWithRetry(const std::string& ifname) override { m_.AddIfRuleWithRetry(ifname); }
  common::Result<void> EnablePolicyRoute() override { return m_.EnablePolicyRoute(); }
  common::Result<void> DisablePolicyRoute() override { return m_.DisablePolicyRoute(); }
  bool Configured() override { return m_.Configured(); }

 private:
  route::iprule::IpRuleManager& m_;
};

// The device identity for the controller stream.
class ConfigIdentity final : public controller::IdentitySource {
 public:
  // Takes its own copy of the callbacks; whatever they captured by reference must still outlive
  // this object.
  explicit ConfigIdentity(diagnosis::IdentityDeps d) : d_(std::move(d)) {}
  common::Result<std::pair<std::string, std::string>> GetDataAndUUID() override {
    return diagnosis::GetDataAndUUID(d_);
  }

 private:
  diagnosis::IdentityDeps d_;
};

}  // namespace

// The seam has to hold a callable, as RunDaemon calls it without a check and an empty
// std::function would throw.
DaemonSeams DefaultSeams() {
  DaemonSeams s;
  s.check_basic_system_parameters = [] { diagnosis::CheckBasicSystemParameters(); };
  return s;
}

ListenPlan PlanListening(const settings::SdkConfig& sdk) {
  ListenPlan plan{sdk.IP, sdk.Port, ""};
  if (IsLoopbackAddress(sdk.IP)) return plan;
  // Changes the address but not the token, which is still empty at each call, so a refused plan
  // never carries one.
  auto refuse = [&](const std::string& why) {
    const std::string text = "REST API on " + sdk.IP + " needs an API token file of mode 0600 (" + why +
                             "); listening on 127.0.0.1";
    LOG_ERROR("{}", text);
    // The log file is not the terminal: whoever started the daemon sees the fallback too.
    std::fprintf(stderr, "pathwarden: %s\n", text.c_str());
    plan.ip = "127.0.0.1";
    return plan;
  };
  if (sdk.ApiTokenFile.empty()) return refuse("apiTokenFile is not set");
  struct stat st {};
  if (::stat(sdk.ApiTokenFile.c_str(), &st) != 0) return refuse(std::string("stat: ") + std::strerror(errno));
  // The permission bits must equal 0600 exactly: 0640 is refused, and so is the stricter 0400.
  // stat follows symbolic links, so the type and mode are those of the target.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) return refuse("wrong file type or mode");
  std::ifstream in(sdk.ApiTokenFile);
  std::ostringstream buf;
  buf << in.rdbuf();
  // Whitespace is trimmed at both ends, so a file written with a trailing newline gives the bare
  // token; whitespace inside it is kept. A file of nothing but whitespace ends up empty and is
  // refused.
  std::string token = buf.str();
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.erase(0, 1);
  if (!in || token.empty()) return refuse("the file holds no token");
  plan.token = token;
  return plan;
}

// from_chars must consume the whole text, which rejects "9199x", " 9199" and "+9199". "70000"
// parses but fails the range check, and a number too large for int is reported through ec.
common::Result<int> ParseControlPort(const std::string& text) {
  int port = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || p != end || port < 1 || port > 65535)
    return common::Fail("invalid value \"" + text + "\" for flag -c: want a TCP port from 1 to 65535");
  return port;
}

// Skips its own PID and processes not marked running, then compares network namespaces. The first
// match left is returned.
int FindOtherInstance(const std::string& proc_dir, int self) {
  auto procs = utils::FindProcsNamed(proc_dir, "pathwarden");
  if (!procs) {
    LOG_WARN("Failed to check running processes: {}", procs.error().message());
    return 0;
  }
  // A daemon in another network namespace serves other links and ports: it does not count.
  auto net_ns = [&](int pid) {
    // The link's text identifies the namespace, in the form net:[number], so equal texts mean the
    // same namespace. A link that cannot be read gives an empty string.
    std::error_code ec;
    auto link = std::filesystem::read_symlink(proc_dir + "/" + std::to_string(pid) + "/ns/net", ec);
    return ec ? std::string() : link.string();
  };
  const std::string own_ns = net_ns(self);
  for (const auto& p : *procs) {
    if (p.pid == self || !p.running) continue;
    // A process is passed over just when both namespaces are known and differ. If either is
    // unreadable it still counts as another instance, so doubt stops the start rather than letting
    // two daemons share the same links.
    if (std::string ns = net_ns(p.pid); !own_ns.empty() && !ns.empty() && ns != own_ns) continue;
    {
      LOG_ERROR("Another pathwarden instance is already running with PID: {}", p.pid);
      return p.pid;
    }
  }
  return 0;
}

// Returns 0 for -V; otherwise it stays in Serve until the process exits. The steps below depend on
// their order, because later components take references to earlier ones.
int RunDaemon(int argc, char** argv, const settings::Paths& paths, DaemonSeams seams) {
  // Signals are taken by the signal waiter only; every thread (and the HTTP pool) inherits this.
  sigset_t signals;
  // The same set is handed to the waiter thread for sigwait.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before the first thread is created. A SIGINT or SIGTERM that arrives during the
  // start stays pending and is taken once the waiter thread calls sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The options come first: -h, -V and a parse error end the program before the log file exists.
  common::FlagSet flags("pathwarden");
  std::string* control_port = flags.String("c", "9199", "mpcore grpc server listen port");
  bool* show_version = flags.Bool("V", false, "show version");
  flags.ParseOrExit(argc, argv);
  const std::string version = common::DaemonVersionLine();
  if (*show_version) {
    std::printf("Version: %s\n", version.c_str());
    std::fflush(stdout);
    return 0;
  }

  // Process initialisation: settings, log settings, the log file.
  settings::SdkConfig sdk = settings::LoadSdkConfig(paths.SdkConfigFile());
  settings::LogConfig log_config = settings::LoadLogConfig(paths.LogConfigFile(), sdk);
  common::log::Options log_options;
  // An empty LogDir means /var/log, the same fallback the supervisor's log folder uses further
  // down.
  log_options.file_path = (log_config.LogDir.empty() ? "/var/log" : log_config.LogDir) + "/pathwarden.log";
  // 10 << 20 is 10485760 bytes, or 10 MiB.
  log_options.max_size_bytes = 10ULL << 20;
  log_options.max_backups = 3;
  log_options.max_age_days = 28;
  log_options.compress = true;
  log_options.layout = common::log::Layout::kKeyValueCaller;
  log_options.level = LevelOf(log_config.LogLevel);
  // Not fatal: the daemon goes on, and stderr is told because the log may not be able to show it.
  if (auto r = common::log::Init(log_options); !r) {
    std::fprintf(stderr, "open log file failed: %s\n", r.error().message().c_str());
  }


  // Used as a check only. The port number is dropped, and the option's text goes into the control
  // link's target later. It waits until after the log setup so the refusal reaches the log as well
  // as the terminal.
  if (auto port = ParseControlPort(*control_port); !port) {
    LOG_FATAL("{}", port.error().message());
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    ExitNow(1);
  }

  // Comes before binding and before any kernel change, so a second start leaves the running
  // daemon's rules and routes alone.
  if (FindOtherInstance(paths.proc_dir, static_cast<int>(::getpid())) != 0) {
    std::fprintf(stderr, "Error: pathwarden is already running. Please stop the existing instance first.\n");
    LOG_ERROR("Program startup failed: another instance is already running");
    ExitNow(1);
  }

  // A fresh device has none of the folders the daemon writes into.
  for (const std::string* dir : {&paths.config_dir, &paths.data_dir, &paths.lock_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) LOG_ERROR("failed to create folder {}: {}", *dir, ec.message());
  }

  // Bind the REST API now: a taken address must end the daemon before it starts anything.
  ListenPlan plan = PlanListening(sdk);
  api::HandlerSet handlers;
  // Still null while the server is being bound; the handler below captures this pointer by
  // reference and uses it without a check. It must be set before Serve is called, which happens
  // after the endpoints are registered.
  std::unique_ptr<api::Router> router;
  auto server = api::NewHttpServer(
      [&router](const api::HttpRequest& req, api::HttpResponse& res) { router->Handle(req, res); });
  if (auto r = server->Listen(plan.ip, plan.port); !r) {
    LOG_FATAL("{}", r.error().message());
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    ExitNow(1);
  }

#if defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__arm__)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
  LOG_INFO("Server started on arch {}, version {}", arch, version);

  seams.check_basic_system_parameters();

  // A failure is logged and does not stop the start. If the command ran but ended with a nonzero
  // status, its error output is logged; if it could not be run, the call's own error is.
  if (auto r = utils::RunCommand({"sysctl", "-p", paths.SysctlFile()}); !r || r->status != 0) {
    LOG_ERROR("failed to apply sysctl.conf: {}", r ? common::Quote(r->err) : r.error().message());
  }

  auto net = client::NewSystemNetView();
  client::ConfigStore store(paths, *net);
  // Stays empty when the configuration cannot be read. The supervisor is then initialised with
  // false, as it is when AccRunning is false.
  std::optional<model::Client> stored;
  if (auto c = store.GetClientConfig(); c) {
    stored = *c;
    store.SetManagedInterfacesFrom(c->Interfaces);
  } else {
    LOG_ERROR("SDK:Failed to read client config, err: {}", c.error().message());
  }
  LOG_INFO("sdkConfig===={}", settings::Describe(sdk));

  // Declared ahead of the callback and rule stores because they need the link and the link needs
  // them. Their lambdas hold a reference to this pointer and look at it on each call, so they
  // report "not ready" or a null client until it is filled below.
  std::unique_ptr<rule::ControlLink> link;
  callback::CallbackStore callback(callback::CallbackStoreOptions{
      .file = paths.CallbackFile(),
      .set_probe_addrs = [&link](const std::vector<std::string>& addrs) -> common::Result<void> {
        if (!link) return common::Fail(rule::kNotReady);
        return link->SetMetricProbeAddrs(addrs);
      },
      // Until the supervisor starts a core with its metric service nothing can take the events
      // (a core left by an earlier run is only stopped).
      .metric_service_running = false});
  // Breaks the same kind of circle for the supervisor, which is built long after the link starts.
  // Atomic because the link's stop request may come from another thread; until the pointer is
  // stored, that request gets an error.
  std::atomic<client::Supervisor*> stopper{nullptr};
  rule::RuleStore rules(
      paths.data_dir + "/speed_mode_rules.json",
      [&link]() -> std::shared_ptr<rule::CoreClient> { return link ? link->Client() : nullptr; });
  // The link is created after this, so the loading attempt comes before the link can use the
  // rules. A failed load is only a warning.
  if (auto r = rules.Load(); !r) LOG_WARN("read SpeedModeRuleList failed: {}", r.error().message());
  link = std::make_unique<rule::ControlLink>(
      rule::ControlLinkOptions{.target = "127.0.0.1:" + *control_port},
      rule::ControlLinkDeps{
          .rules = rules,
          .callback = callback,
          .acc_running =
              [&store] {
                // Read again on each call so later changes are seen. An unreadable configuration
                // counts as not running.
                auto c = store.GetClientConfig();
                return c && c->AccRunning;
              },
          .client_mode =
              [&store] {
                auto [name, number] = store.GetClientMode();
                return std::pair<std::string, int32_t>{name, static_cast<int32_t>(number)};
              },
          .stop_service = [&stopper]() -> common::Result<void> {
            client::Supervisor* s = stopper.load();
            if (!s) return common::Fail("the supervisor is not running yet");
            return s->Stop();
          },
          .post = [ca = sdk.CaFile](const std::string& url, const std::string& body) -> common::Result<void> {
            utils::http::RequestOptions o;
            o.ca_file = ca;
            auto r = utils::http::Post(url, body, "application/json", o);
            if (!r) return std::unexpected(r.error());
            LOG_INFO("callback disableMetricAccEvent url:{} response: {}", url, r->body);
            return {};
          },
      });
  link->Start();
  // Created once link is set, which is why set_mode uses it without a null check. The rules and
  // the mode are fetched through callbacks when the pump asks for them, not captured here.
  callback::AccPump acc_pump({
      .set_mode = [&link](const std::string& mode,
                          bool status) { return link->SetMetricAccEvent(mode, status); },
      .core_rules = [&rules] { return rules.GetSpeedModeRules({}); },
      .client_mode = [&store] { return store.GetClientMode().first; },
  });
  acc_pump.Start();
  // Attached after Start, so the callback store is handed a pump that has already been started. It
  // gets a plain pointer, so the pump has to stay alive as long as the store may use it.
  callback.AttachAccPump(&acc_pump);
  callback::PhyPump phy_pump({
      .send = [&link](const model::MetricPhyEvent& e) -> common::Result<void> {
        if (!link) return common::Fail(rule::kNotReady);
        return link->SetMetricPhyEvent(e.IsMaster, e.IfName, e.Status, e.IP, e.NetworkType);
      },
      .interfaces = [&store]() -> common::Result<std::vector<std::string>> {
        auto c = store.GetClientConfig();
        // Passes the read error on, so the pump can tell a failed read from a configuration with
        // no interfaces.
        if (!c) return std::unexpected(c.error());
        return c->Interfaces;
      },
      .ip_of =
          [](const std::string& name) { return callback::IpOfInterface(common::net::SystemNet(), name); },
      .link_up = [](const std::string& name) { return route::iprule::CheckIfStatus(name); },
      .master = [&callback] { return callback.GetMasterInterface(); },
  });
  phy_pump.Start();
  callback.AttachPhyPump(&phy_pump);

  // Remains 0, and route_config keeps its defaults, when the route file cannot be parsed. The
  // daemon still starts, and the problem text is handed to the rule endpoints.
  int64_t biz_table = 0;
  route::business::RouteInternalConfig route_config;
  const auto parsed_route_config = route::business::ParseRouteInternalConfig(paths.RouteConfigFile());
  const std::string route_config_problem =
      route::business::RouteConfigProblem(paths.RouteConfigFile(), parsed_route_config);
  if (const auto& rc = parsed_route_config; rc) {
    LOG_INFO("Parsed mp route configuration: {}", route::business::Describe(*rc));
    biz_table = rc->BizRouteTable;
    route_config = *rc;
    // The default route is tried only once the business rules are in place. Neither failure ends
    // the start; the route may fail simply because the tun interface does not exist yet.
    if (auto r = route::iprule::EnsureBizRouteRules(*rc); !r) {
      LOG_ERROR("failed to create biz route rule {}", r.error().message());
    } else if (auto d = route::iprule::CreateBizRouteDefault(static_cast<uint32_t>(rc->BizRouteTable)); !d) {
      LOG_ERROR("failed to add route {}, maybe add later after tun interface is ready", d.error().message());
    }
  } else {
    LOG_ERROR("failed to parse internal conf: {}", rc.error().message());
  }

  // Shared by the business routes and the probe bypass, so it has to outlive both.
  route::business::IptablesFirewall firewall;
  route::business::BizRoutes routes(
      route::business::BizRoutesOptions{
          .route_file = paths.data_dir + "/biz_route.json",
          .lock_file = paths.lock_dir + "/biz_route.lock",
          .config = route_config,
          .lan_ip = [] { return route::business::SystemLanIp(); },
      },
      firewall);
  routes.InitFirewallAndList();
  probe::ProbeBypass bypass(firewall);
  wireguard::WireGuardManager wireguard(
      wireguard::Options{.data_dir = paths.data_dir, .wg = sdk.WgProgram, .wg_quick = sdk.WgQuickProgram},
      wireguard::MakeRealSystem());
  route::iprule::IpRuleManager policy_manager(
      route::iprule::PolicyRouteOptions{.state_file = paths.data_dir + "/mp_policy_route.conf",
                                        .route_config_file = paths.RouteConfigFile(),
                                        .managed = [&store] { return store.ManagedInterfaces(); }},
      route::iprule::MakeSystemPolicyKernel());
  // StartIfEnabled is skipped when Setup reports false. The manager object exists either way, and
  // the REST endpoints still get it through PolicyRoutes.
  if (policy_manager.Setup()) policy_manager.StartIfEnabled();
  PolicyRoutes policy(policy_manager);
  client::SupervisorOptions so;
  so.program = sdk.CoreProgram;
  so.log_dir = log_config.LogDir.empty() ? "/var/log" : log_config.LogDir;
  so.log_level = log_config.LogLevel;
  so.auto_upload = log_config.AutoUpload;
  so.upload_interval = log_config.UploadInterval;
  so.biz_route_table = biz_table;
  so.sw_version = common::kProductVersion;
  so.test_probe_addr = sdk.TestProbeAddr;
  // A negative setting is raised to 0: -5 becomes 0 seconds and 30 stays 30.
  so.retry_interval = std::chrono::seconds(std::max<int64_t>(sdk.ProgRetryInterval, 0));
  so.stop_drain = std::chrono::seconds(sdk.StopDrainSeconds);
  client::Supervisor supervisor(so, store, callback, routes, wireguard, rules);
  // Published before InitClient, so a stop request arriving while the client is being initialised
  // already finds the supervisor.
  stopper.store(&supervisor);
  supervisor.InitClient(stored && stored->AccRunning);

  // Used by both the controller stream and the log reporter, so both take the device identity from
  // the same store.
  const diagnosis::IdentityDeps identity_deps{
      .get_client_config = [&store] { return store.GetClientConfig(); },
      .read_client_uuid = [&store] { return store.ReadClientUUID(); }};
  ConfigIdentity identity(identity_deps);
  controller::Options controller_options;
  controller_options.endpoint_prod = sdk.ControllerProd;
  controller_options.endpoint_test = sdk.ControllerTest;
  controller_options.endpoint_pre = sdk.ControllerPre;
  controller_options.endpoint_intl = sdk.ControllerIntl;
  controller_options.ca_file = sdk.CaFile;
  controller_options.heartbeat_limit = std::chrono::seconds(sdk.ControllerHeartbeatSeconds);
  controller::WireGuardL3 l3(wireguard);
  controller::ControlStream control_stream(controller_options, identity, l3);
  // Detached, with references to locals of this function. That holds because the function does not
  // return from here on; a normal return added below would leave the thread with dangling
  // references.
  std::thread([&control_stream, &store] {
    control_stream.Start([&store] {
      auto c = store.GetClientConfig();
      // An unreadable configuration gives environment 0.
      return c ? c->RegisterEnv : 0;
    });
  }).detach();

  // Performs the whole shutdown on its own thread, since the main one is busy serving.
  // route_config and the signal set are copied; the other captures refer to locals. The policy
  // routes are withdrawn first, then the core is stopped, then the firewall chains, business rules
  // and table routes go. A failed step is logged and the next one still runs, so one error does
  // not keep the rest in place.
  std::thread([&supervisor, &policy_manager, &routes, route_config, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    LOG_INFO("exit with signal:{}", strsignal(sig));
    policy_manager.Shutdown();
    if (auto r = supervisor.Stop(); !r) LOG_ERROR("failed to stop mp-strandway {}", r.error().message());
    // Nothing of the daemon's steering stays behind: the mark chains, the business rules and
    // the business table's routes.
    routes.RemoveChains();
    // The rules and the table are touched only if the configuration passes this check, as
    // route_config may hold bare defaults after a failed parse. The flush does not depend on the
    // rules having been removed.
    if (route::business::CheckRouteConfig(route_config)) {
      if (auto r = route::iprule::RemoveBizRouteRules(route_config); !r) LOG_WARN("{}", r.error().message());
      auto kernel = route::iprule::MakeSystemPolicyKernel();
      if (auto r = kernel->FlushTable(static_cast<uint32_t>(route_config.BizRouteTable)); !r) {
        LOG_WARN("failed to flush table {}: {}", route_config.BizRouteTable, r.error().message());
      }
    }
    ExitNow(0);
  }).detach();

  // From here the endpoint objects add their handlers to the shared set. All of them have to
  // register before the router is built from it below, and the objects must live on while requests
  // are served.
  api::ClientEndpoints endpoints(store, supervisor, *net, policy);
  endpoints.Register(handlers);
  api::RegisterPendingEndpoints(handlers);
  api::RuleEndpoints rule_endpoints(api::RuleEndpoints::Deps{
      .rules = rules,
      .callback = callback,
      .routes = routes,
      .policy = policy,
      .bypass = bypass,
      .route_config_problem = route_config_problem});
  rule_endpoints.Register(handlers);
  api::CallbackEndpoints callback_endpoints(callback);
  callback_endpoints.Register(handlers);
  // Reads from the same folder the supervisor was given, so core logs and uploads meet in one
  // place.
  diagnosis::LogUploader uploader(diagnosis::LogUploadOptions{.log_dir = so.log_dir,
                                                              .reg_center_url = log_config.RegCenterUrl,
                                                              .env = sdk.Env,
                                                              .ca_file = sdk.CaFile});
  diagnosis::Reporter reporter(
      {.data_and_uuid = [&identity_deps] { return diagnosis::GetDataAndUUID(identity_deps); },
       .sync_and_upload = [&uploader](
                              const std::string& key,
                              const std::string& uuid) { return uploader.SyncAndUpload(key, uuid); }});
  // Uses the same reporter as the REST diagnosis endpoint, with "auto" as its argument. The result
  // is dropped on purpose: there is no caller to hand it to.
  diagnosis::AutoUploader auto_upload(diagnosis::UploadPeriod(log_config.UploadInterval),
                                      [&reporter] { (void)reporter.Report("auto"); });
  auto_upload.Start(log_config.AutoUpload, log_config.RegCenterUrl);
  api::DiagnosisEndpoint diagnosis_endpoint(paths.LogConfigFile(), reporter);
  diagnosis_endpoint.Register(handlers);
  // Either table gives the router the value the server's handler has been waiting for. The mock
  // table takes one real handler, GetSystemInfo, which must already be registered.
  if (sdk.EnableMockRoutes) {
    LOG_INFO("mock routes enabled");
    router = std::make_unique<api::Router>(api::MockEndpointTable(handlers.at("GetSystemInfo")));
  } else {
    router = std::make_unique<api::Router>(api::NewEndpointTable(handlers));
  }
  if (sdk.EnableTestWeb) router->SetFallback(api::NewStaticHandler(api::DefaultWebDir()));
  router->Use(api::FilterHandler);
  // The token is nonempty just when PlanListening accepted a non-loopback address, so on loopback,
  // including the fallback, requests need no token.
  if (!plan.token.empty()) {
    router->Use(
        [token = plan.token](api::HttpHandler next) { return api::RequireToken(std::move(next), token); });
  }

  LOG_INFO("pathwarden start listening on {}:{}", plan.ip, plan.port);
  // Blocks while the API is served. Coming back at all is treated as a failure, even without an
  // error, and exits with status 1; a stop by signal exits with 0 from the waiter thread.
  auto served = server->Serve();
  LOG_FATAL("http server ended: {}", served ? std::string("stopped") : served.error().message());
  ExitNow(1);
}

}  // namespace pkg::cmd
