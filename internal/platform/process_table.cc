#include "internal/platform/process_table.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/fd.h"
#endif

namespace quorvel::platform {
namespace {

base::Error noSuchProcess(pid_t pid) {
  return base::Error::FromErrno("process " + std::to_string(pid), ESRCH);
}

#if defined(__APPLE__)

// xnu bsd/kern/proc_info.c: proc_pidinfo(PROC_PIDTBSDINFO) with arg 0 looks
// the PID up with proc_find, which skips zombies ("Check if we need to look
// for zombies": only a non-zero arg asks for them), so a zombie is ESRCH
// here as on Linux. The libproc wrapper returns 0 and sets errno on failure
// (libsyscall/wrappers/libproc/libproc.c).
base::Result<struct proc_bsdinfo> bsdInfo(pid_t pid) {
  struct proc_bsdinfo info;
  std::memset(&info, 0, sizeof info);
  int n = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n != static_cast<int>(sizeof info)) {
    int err = n == 0 && errno != 0 ? errno : ESRCH;
    return base::Error::FromErrno("proc_pidinfo " + std::to_string(pid), err);
  }
  return info;
}

ProcessStart startOf(const struct proc_bsdinfo& info) {
  ProcessStart s;
  s.stamp = static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000u +
            static_cast<uint64_t>(info.pbi_start_tvusec);
  s.unixSeconds = static_cast<int64_t>(info.pbi_start_tvsec);
  return s;
}

#else

// The fields of /proc/PID/stat that are read here.
struct StatLine {
  char state = '?';
  pid_t pgrp = 0;
  uint64_t startTicks = 0;
};

// Parses a stat line: the command name in parentheses may hold anything,
// blanks and parentheses included, so the fields are counted from the last
// ')'. After it come state (3), ppid, pgrp (5), ... and starttime (22).
bool parseStat(std::string_view line, StatLine* out) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (word.empty()) break;
    field++;
    const char* b = word.data();
    const char* e = b + word.size();
    if (field == 3) {
      out->state = word.front();
    } else if (field == 5) {
      if (std::from_chars(b, e, out->pgrp).ptr != e) return false;
    } else if (field == 22) {
      return std::from_chars(b, e, out->startTicks).ptr == e;
    }
  }
  return false;
}

// Reads a small file of procfs whole (one read holds a stat line).
base::Result<std::string> readSmall(int dirFd, const char* name) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(name, errno);
  UniqueFd owned(fd);
  std::string out;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(name, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Boot time in Unix seconds ("btime" of /proc/stat); 0 when unknown.
int64_t bootTime() {
  static const int64_t boot = [] {
    auto stat = readSmall(AT_FDCWD, "/proc/stat");
    if (!stat.ok()) return int64_t{0};
    size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return int64_t{0};
    int64_t v = 0;
    const char* b = stat->data() + at + 7;
    std::from_chars(b, stat->data() + stat->size(), v);
    return v;
  }();
  return boot;
}

ProcessStart startOf(uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  ProcessStart s;
  s.stamp = ticks;
  s.unixSeconds =
      bootTime() +
      static_cast<int64_t>(ticks / static_cast<uint64_t>(hz > 0 ? hz : 100));
  return s;
}

// The stat line of the live process whose /proc directory is dirFd's
// entry `name`; ESRCH when it has gone or is a zombie.
base::Result<StatLine> liveStat(int procFd, const std::string& name) {
  auto text = readSmall(procFd, (name + "/stat").c_str());
  if (!text.ok()) {
    return base::Error::FromErrno("process " + name, ESRCH);
  }
  StatLine st;
  if (!parseStat(*text, &st)) {
    return base::Error::FromErrno("process " + name + ": unreadable stat", EIO);
  }
  // Z: a zombie; X: dead, being removed.
  if (st.state == 'Z' || st.state == 'X') {
    return base::Error::FromErrno("process " + name, ESRCH);
  }
  return st;
}

#endif

}  // namespace

#if defined(__APPLE__)

base::Result<ProcessStart> ProcessStartOf(pid_t pid) {
  if (pid <= 0) return noSuchProcess(pid);
  auto info = bsdInfo(pid);
  if (!info.ok()) return info.error();
  return startOf(*info);
}

// xnu bsd/kern/proc_info.c, proc_listpids: PROC_PGRP_ONLY lists every
// process of allproc, then of zombproc, whose p_pgrpid is the group; with no
// buffer it answers how many bytes a list may take ((nprocs + 20) PIDs).
// Each PID is then looked at with proc_pidinfo, which drops the zombies and
// those that ended in between, and confirms the group.
base::Result<std::vector<GroupMember>> LiveGroupMembers(pid_t pgid) {
  std::vector<GroupMember> out;
  if (pgid <= 0) return out;
  int bytes =
      proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), nullptr, 0);
  if (bytes <= 0) return base::Error::FromErrno("proc_listpids", errno);
  std::vector<int> pids(static_cast<size_t>(bytes) / sizeof(int) + 16);
  bytes =
      proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), pids.data(),
                    static_cast<int>(pids.size() * sizeof(int)));
  if (bytes < 0) return base::Error::FromErrno("proc_listpids", errno);
  pids.resize(static_cast<size_t>(bytes) / sizeof(int));
  for (int pid : pids) {
    auto info = bsdInfo(pid);
    if (!info.ok() || static_cast<pid_t>(info->pbi_pgid) != pgid) continue;
    out.push_back({static_cast<pid_t>(pid), info->pbi_uid, startOf(*info)});
  }
  return out;
}

#else

base::Result<ProcessStart> ProcessStartOf(pid_t pid) {
  if (pid <= 0) return noSuchProcess(pid);
  auto st = liveStat(AT_FDCWD, "/proc/" + std::to_string(pid));
  if (!st.ok()) return st.error();
  return startOf(st->startTicks);
}

base::Result<std::vector<GroupMember>> LiveGroupMembers(pid_t pgid) {
  std::vector<GroupMember> out;
  if (pgid <= 0) return out;
  int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return base::Error::FromErrno("open /proc", errno);
  // fdopendir takes the descriptor over; closedir closes it.
  DIR* dir = ::fdopendir(procFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(procFd);
    return base::Error::FromErrno("read /proc", err);
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
            name.data() + name.size() ||
        pid <= 0) {
      continue;
    }
    auto st = liveStat(procFd, std::string(name));
    if (!st.ok() || st->pgrp != pgid) continue;
    struct stat owner;
    if (::fstatat(procFd, e->d_name, &owner, 0) != 0) continue;
    out.push_back({pid, owner.st_uid, startOf(st->startTicks)});
  }
  ::closedir(dir);
  return out;
}

#endif

}  // namespace quorvel::platform
