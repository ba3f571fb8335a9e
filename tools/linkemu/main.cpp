// linkemu: forwards Ethernet frames between two devices with a shaped link in each direction.
//
//   linkemu run -a DEV -b DEV -control PATH [-seed N] [-init "COMMAND"]... [-exit-with-parent] [-realtime]
//   linkemu ctl PATH COMMAND WORDS...
//
// "up" is the direction from device a to device b, "down" the other. -init runs a control command
// before the first frame (for example -init "up set rate 10mbit"). The program prints "ready" once
// it forwards and serves its control socket, and ends on SIGINT, SIGTERM or SIGHUP (with
// -exit-with-parent also when the process that started it ends). -realtime runs the forwarding
// threads at a real-time priority, so releases stay on time on a busy machine.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/linkemu/control_socket.h"
#include "tools/linkemu/controller.h"
#include "tools/linkemu/forwarder.h"

namespace {

constexpr const char* kUsage =
    "usage: linkemu run -a DEV -b DEV -control PATH [-seed N] [-init \"COMMAND\"]... [-exit-with-parent] "
    "[-realtime]\n"
    "       linkemu ctl PATH COMMAND WORDS...\n"
    "commands: [up|down] set delay|jitter|rate|queue|loss|reorder|burst-loss VALUE..., [up|down] blackhole "
    "on|off,\n"
    "          [up|down] show, [up|down] counters\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "linkemu: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int Ctl(int argc, char** argv) {
  if (argc < 4) return Usage("ctl needs a socket path and a command");
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  auto reply = linkemu::SendControl(argv[2], line);
  if (!reply) {
    std::fprintf(stderr, "linkemu: %s\n", reply.error().message().c_str());
    return 1;
  }
  std::fputs(reply->c_str(), stdout);
  return reply->starts_with("ok") ? 0 : 1;
}

// A controller over two directions that are not running yet; used for the -init commands.
class Initial final : public linkemu::DirectionPort {
 public:
  bool Set(const linkemu::Settings& s) override {
    settings = s;
    return true;
  }
  linkemu::Counters Snapshot() override { return {}; }
  linkemu::Settings settings;
};

int Run(int argc, char** argv) {
  std::string a, b, control;
  uint64_t seed = 1;
  bool exit_with_parent = false, realtime = false;
  std::vector<std::string> inits;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-a" || arg == "--a") {
      if (!value(a)) return Usage("-a needs a device");
    } else if (arg == "-b" || arg == "--b") {
      if (!value(b)) return Usage("-b needs a device");
    } else if (arg == "-control" || arg == "--control") {
      if (!value(control)) return Usage("-control needs a path");
    } else if (arg == "-seed" || arg == "--seed") {
      if (!value(v)) return Usage("-seed needs a number");
      char* end = nullptr;
      errno = 0;
      seed = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || errno != 0) return Usage("bad seed \"" + v + "\"");
    } else if (arg == "-init" || arg == "--init") {
      if (!value(v)) return Usage("-init needs a command");
      inits.push_back(v);
    } else if (arg == "-exit-with-parent" || arg == "--exit-with-parent") {
      exit_with_parent = true;
    } else if (arg == "-realtime" || arg == "--realtime") {
      realtime = true;
    } else {
      return Usage("unknown option \"" + arg + "\"");
    }
  }
  if (a.empty() || b.empty() || control.empty()) return Usage("-a, -b and -control are required");

  Initial init_up, init_down;
  linkemu::Controller init(init_up, init_down, {}, {});
  for (const auto& cmd : inits) {
    const std::string reply = init.Execute(cmd);
    if (!reply.starts_with("ok")) {
      std::fprintf(stderr, "linkemu: -init \"%s\": %s", cmd.c_str(), reply.c_str());
      return 2;
    }
  }

  // The signals that end the program are taken by this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const pid_t parent = ::getppid();

  // Different seeds per direction so their losses are independent.
  auto up = linkemu::Forwarder::Open(a, b, seed, init.up_settings());
  if (!up) return std::fprintf(stderr, "linkemu: %s\n", up.error().message().c_str()), 1;
  auto down = linkemu::Forwarder::Open(b, a, seed ^ 0x9e3779b97f4a7c15ULL, init.down_settings());
  if (!down) return std::fprintf(stderr, "linkemu: %s\n", down.error().message().c_str()), 1;
  (*up)->set_realtime(realtime);
  (*down)->set_realtime(realtime);
  linkemu::Controller controller(**up, **down, init.up_settings(), init.down_settings());
  auto server = linkemu::ControlServer::Listen(control, controller);
  if (!server) return std::fprintf(stderr, "linkemu: %s\n", server.error().message().c_str()), 1;

  std::thread up_thread([&] { (*up)->Run(); });
  std::thread down_thread([&] { (*down)->Run(); });
  std::thread control_thread([&] { (*server)->Run(); });
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    const timespec tick{0, 200'000'000};
    const int sig = ::sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig > 0) break;
    if (exit_with_parent && ::getppid() != parent) break;
  }
  (*server)->Stop();
  (*up)->Stop();
  (*down)->Stop();
  control_thread.join();
  up_thread.join();
  down_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return Run(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return Ctl(argc, argv);
  return Usage(argc >= 2 ? "unknown mode \"" + std::string(argv[1]) + "\"" : "missing mode");
}
