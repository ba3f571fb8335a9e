/*
 * Keeps a fixed table of processes, files, directories and namespaces that a fatal signal must
 * clear away. Add claims a free slot and returns its index, Remove frees the slot by that index,
 * and the handlers set by InstallHandlers walk the table through CleanupNow. The handler takes no
 * lock and relies on the atomic kind to tell which slots are filled.
 */
#include "tools/netns_fixture/emergency_cleanup.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace tools::netns::emergency {
namespace {

enum Kind : int { kFree = 0, kProcess, kNamespace, kFile, kDirectory };

struct Entry {
  std::atomic<int> kind{kFree};
  pid_t pid = 0;
  char text[128] = {};
};

constexpr int kEntries = 256;
Entry g_entries[kEntries];
std::mutex g_mu;  // serializes Add and Remove; the handler only reads

void CleanupNow() {
  for (auto& e : g_entries)
    if (e.kind.load() == kProcess) ::kill(e.pid, SIGKILL);
  // Files go before directories because rmdir removes only an empty one.
  for (auto& e : g_entries)
    if (e.kind.load() == kFile) ::unlink(e.text);
  for (auto& e : g_entries)
    if (e.kind.load() == kDirectory) ::rmdir(e.text);
  for (auto& e : g_entries) {
    if (e.kind.load() != kNamespace) continue;
    // What `ip netns del` does: detach the bind mount that keeps the namespace, remove its file.
    char path[160] = "/var/run/netns/";
    // The prefix has 15 characters and the text at most 127, so 142 plus the terminator fit in
    // 160.
    std::strncat(path, e.text, sizeof path - std::strlen(path) - 1);
    ::umount2(path, MNT_DETACH);
    ::unlink(path);
  }
}

// The signal stays blocked while its handler runs, so the raised one is delivered on return and
// then takes the default action.
void Handler(int sig) {
  CleanupNow();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int Add(Kind kind, pid_t pid, const std::string& text) {
  // 127 bytes fit and 128 do not, which keeps a terminating zero in the slot.
  if (text.size() >= sizeof(Entry::text)) return -1;
  std::lock_guard lock(g_mu);
  for (int i = 0; i < kEntries; ++i) {
    Entry& e = g_entries[i];
    if (e.kind.load() != kFree) continue;
    e.pid = pid;
    std::memset(e.text, 0, sizeof e.text);
    std::memcpy(e.text, text.data(), text.size());
    e.kind.store(kind);  // published last: the handler sees complete entries only
    return i;
  }
  return -1;
}

}  // namespace

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = Handler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) ::sigaction(s, &sa, nullptr);
  });
}

int AddProcess(pid_t pid) { return Add(kProcess, pid, ""); }
int AddNamespace(const std::string& name) { return Add(kNamespace, 0, name); }
int AddFile(const std::string& path) { return Add(kFile, 0, path); }
int AddDirectory(const std::string& path) { return Add(kDirectory, 0, path); }

void Remove(int registration) {
  if (registration < 0 || registration >= kEntries) return;
  std::lock_guard lock(g_mu);
  g_entries[registration].kind.store(kFree);
}

}  // namespace tools::netns::emergency
