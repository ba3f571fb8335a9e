// A stand-in for mp-strandway in tests.
//
// Environment:
//   FAKE_CORE_DIR   folder for the record "<pid>.json": {"argv": [...], "env": {LOG_DIR, MPS_*},
//                   "port": debug socket port}; written once the socket listens
//   FAKE_CORE_PORT  port of the debug socket on 127.0.0.1 (default 0: any free port)
//   FAKE_CORE_EXIT  when set, exit at once with this status (after writing the record)
// Debug socket: one command line per connection; "showConfig" answers
// {"ready": false, "GatewayList": "<-c value>"}, "exit" ends the program with status 0, anything
// else "receive unknown module: <cmd>\n". SIGINT and SIGTERM end it with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  std::string gateways;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "-c" && i + 1 < argc) gateways = argv[i + 1];
  }
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (key == "LOG_DIR" || key.rfind("MPS_", 0) == 0) env[key] = kv.substr(eq + 1);
  }

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* port_env = getenv("FAKE_CORE_PORT");
  addr.sin_port = htons(static_cast<uint16_t>(port_env ? atoi(port_env) : 0));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
    perror("fake core: bind");
    return 3;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  if (const char* dir = getenv("FAKE_CORE_DIR")) {
    nlohmann::json record = {{"argv", args}, {"env", env}, {"port", ntohs(addr.sin_port)}};
    std::string path = std::string(dir) + "/" + std::to_string(getpid()) + ".json";
    { std::ofstream(path + ".tmp") << record.dump(); }
    rename((path + ".tmp").c_str(), path.c_str());
  }
  if (const char* code = getenv("FAKE_CORE_EXIT")) return atoi(code);

  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {lfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return 0;
    if (!fds[1].revents) continue;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    char ch;
    while (line.size() < 4096 && read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    std::string cmd = line.substr(0, line.find(' '));
    std::string reply;
    bool quit = false;
    if (cmd == "showConfig") {
      reply = nlohmann::json{{"ready", false}, {"GatewayList", gateways}}.dump();
    } else if (cmd == "exit") {
      reply = "bye\n";
      quit = true;
    } else {
      reply = "receive unknown module: " + cmd + "\n";
    }
    (void)!write(c, reply.data(), reply.size());
    close(c);
    if (quit) return 0;
  }
}
