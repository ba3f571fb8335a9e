/*
 * Gathers stateless helpers over strings, JSON and plain POSIX calls; most failures come back as a
 * common::Result whose text carries the reason. The process lookups build on one another:
 * ListProcs walks the numeric folders and fills each entry through ReadProc, FindProcsNamed
 * filters that list, and ProcRunning asks ReadProc about one pid. DisableRpFilter passes the name
 * through IsSafeIfName before it becomes part of a path. RunCommand and WriteFileAtomic own their
 * descriptors and close them on failure as well as on success.
 */
#include "pkg/utils/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "pkg/model/json_codec.h"

// POSIX leaves this declaration to the program; RunCommand hands it on so that the child inherits
// the environment.
extern char** environ;

namespace pkg::utils {

std::string ElimPrioOfOne(std::string_view entry) { return std::string(entry.substr(0, entry.find(':'))); }

common::Result<IfNamePrio> ParseIfNamePrio(std::string_view entry) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos) return IfNamePrio{std::string(entry), 0};
  std::string_view rest = entry.substr(colon + 1);
  // "eth0:10:x" leaves "10:x" in rest and "10" here; "eth0:" leaves an empty text, which is
  // refused below.
  std::string_view prio = rest.substr(0, rest.find(':'));
  // Decimal only (an optional sign, digits).
  int64_t value = 0;
  const char* b = prio.data();
  const char* e = prio.data() + prio.size();
  // from_chars accepts a minus sign but no plus, so the plus is stepped over by hand; a lone "+"
  // then leaves b == e and fails.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, value, 10);
  // p != e catches trailing text: "10x" parses as 10 but stops at the x.
  if (prio.empty() || ec != std::errc() || p != e || b == e) {
    if (ec == std::errc::result_out_of_range) {
      return common::Fail("strconv.Atoi: parsing " + common::Quote(prio) + ": value out of range");
    }
    return common::Fail("strconv.Atoi: parsing " + common::Quote(prio) + ": invalid syntax");
  }
  return IfNamePrio{std::string(entry.substr(0, colon)), value};
}

common::Result<std::vector<IfNamePrio>> GetIfNamesBySortPrio(const std::vector<std::string>& entries) {
  std::vector<IfNamePrio> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto r = ParseIfNamePrio(e);
    if (!r) return common::Fail(r.error().Wrap("error parseIfNamePrio err"));
    out.push_back(std::move(*r));
  }
  // Stability keeps the caller's order among equal priorities: "a:5", "b", "c:5" becomes b, a, c,
  // with b at the default 0.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Prio < b.Prio; });
  return out;
}

uint32_t GenerateHash(std::string_view text) {
  uint32_t h = 2166136261u;
  // Taking bytes as unsigned keeps values above 127 from being sign-extended into the upper bits
  // of the hash.
  for (unsigned char c : text) {
    h ^= c;
    // Unsigned multiplication wraps modulo 2^32, which the hash relies on. Empty text skips the
    // loop and yields the start value.
    h *= 16777619u;
  }
  return h;
}

common::Result<bool> PayloadIsEmpty(std::string_view json_text) {
  auto j = pkg::model::ParseJson(json_text);
  if (!j) return std::unexpected(j.error());
  // Null has to be settled before the object test, which would refuse it as a wrong type.
  if (j->is_null()) return true;
  if (!j->is_object()) {
    return common::Fail("json: cannot decode " + pkg::model::JsonTypeName(*j) +
                        " into an object");
  }
  return j->empty();
}

bool IsFileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent, and so does a path that may not be
  // searched; a folder counts as existing.
  return ::stat(path.c_str(), &st) == 0;
}

common::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return common::Fail("empty command");
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
  // back end of file. The dup2 actions below give the child descriptors 1 and 2 without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return common::Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return common::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A command that reads its input gets end of file at once instead of consuming the caller's
  // stdin.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The spawn call returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent gives up its write ends right after this; while it held them, the reads below would
  // not reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return common::Fail("exec " + argv[0] + ": " + std::strerror(rc));
  }
  CommandOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  // Both streams are drained together, because a child blocked on one full pipe would not finish
  // while the parent waited on the other.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Any event leads to a read, so a hang-up without data shows up as n == 0 and closes that
      // stream.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the array keeps its shape and index 0 stays
        // standard output.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool IsSafeIfName(std::string_view name) {
  // Linux interface names hold at most 15 characters plus the terminating zero.
  if (name.empty() || name.size() > 15) return false;
  if (name == "all" || name == "default" || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; });
}

common::Result<void> DisableRpFilter(const std::string& proc_sys_dir, std::string_view ifname) {
  if (!IsSafeIfName(ifname)) {
    return common::Fail("invalid interface name " + common::Quote(ifname));
  }
  std::string path = proc_sys_dir + "/net/ipv4/conf/" + std::string(ifname) + "/rp_filter";
  // Without O_CREAT an unknown interface gives an open error, not a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail("open " + path + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, "0\n", 2);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so EIO stands in as the reason.
  if (n != 2) return common::Fail("write " + path + ": " + std::strerror(n < 0 ? err : EIO));
  return {};
}

namespace {

// False means only that the open failed; a read error ends the loop and keeps what was read. The
// limit is tested before each read, so the result may pass 65536 by less than one buffer.
bool ReadSmallFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool ReadProc(const std::string& dir, pid_t pid, ProcInfo& info) {
  std::string base = dir + "/" + std::to_string(pid);
  std::string comm;
  // An unreadable comm is taken as a process that is gone; failures on the later files leave
  // defaults in place.
  if (!ReadSmallFile(base + "/comm", comm)) return false;
  while (!comm.empty() && (comm.back() == '\n')) comm.pop_back();
  info.pid = pid;
  info.name = comm;
  if (comm.size() == 15) {
    // The kernel cuts names at 15 characters; complete from the program named on the command line.
    std::string cmdline;
    if (ReadSmallFile(base + "/cmdline", cmdline)) {
      std::string arg0 = cmdline.substr(0, cmdline.find('\0'));
      std::string b = arg0.substr(arg0.rfind('/') == std::string::npos ? 0 : arg0.rfind('/') + 1);
      // The longer name counts only if it extends the kernel's: "systemd-timesyn" becomes
      // "systemd-timesyncd", while an unrelated argv[0] is ignored.
      if (b.starts_with(comm)) info.name = b;
    }
  }
  std::string stat;
  info.running = true;
  if (ReadSmallFile(base + "/stat", stat)) {
    // The name in parentheses may itself hold ")" or spaces, so the last one is sought: in "12 (a)
    // b) S 1" the state is the S two places on.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
      char state = stat[close + 2];
      info.running = state != 'Z' && state != 'X' && state != 'x';
    }
  }
  return true;
}

}  // namespace

common::Result<std::vector<ProcInfo>> ListProcs(const std::string& proc_dir) {
  DIR* d = ::opendir(proc_dir.c_str());
  if (!d) return common::Fail("open " + proc_dir + ": " + std::strerror(errno));
  std::vector<ProcInfo> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    pid_t pid = 0;
    if (std::from_chars(n.data(), n.data() + n.size(), pid).ec != std::errc()) continue;
    ProcInfo info;
    if (ReadProc(proc_dir, pid, info)) out.push_back(std::move(info));
  }
  ::closedir(d);
  return out;
}

common::Result<std::vector<ProcInfo>> FindProcsNamed(const std::string& proc_dir, std::string_view name) {
  auto all = ListProcs(proc_dir);
  if (!all) return std::unexpected(all.error());
  std::vector<ProcInfo> out;
  for (auto& p : *all) {
    if (p.name == name) out.push_back(std::move(p));
  }
  return out;
}

bool ProcRunning(const std::string& proc_dir, pid_t pid) {
  ProcInfo info;
  // The first test matters because running starts as true and would survive a failed read.
  return ReadProc(proc_dir, pid, info) && info.running;
}

common::Result<void> WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  // Being in the same folder keeps the file on the same file system, which rename needs.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return common::Fail("open " + tmp + ": " + std::strerror(errno));
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::Fail(what + " " + path + ": " + std::strerror(err));
  };
  // mkstemp creates the file with mode 0600; fchmod sets the wanted mode exactly, whatever the
  // umask, before any text goes in.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, so that after a crash the final name does not point at data that
  // had not reached the disk.
  if (::fsync(fd) != 0) return fail("write", errno);
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail("write " + path + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail("rename " + tmp + ": " + std::strerror(err));
  }
  return {};
}

std::string Mask(std::string_view secret) {
  if (secret.empty()) return {};
  return "****(" + std::to_string(secret.size()) + ")";
}

}  // namespace pkg::utils
