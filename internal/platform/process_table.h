// What the kernel tells about other processes: when one started, and which
// live processes belong to a process group.
//
// Both facts come from the kernel's own process table (Linux: /proc/PID/stat;
// macOS: proc_pidinfo and proc_listpids), never from a tool's output, so
// that they cannot be mistaken: a process's start stamp tells it apart from
// a later process that got the same PID, and a group's members are listed
// whatever their names.
//
// A zombie (ended, not yet reaped) counts as no process on both systems:
// Linux marks it "Z" in its stat line, and macOS's proc_pidinfo answers
// ESRCH for it unless asked for zombies. Thread-safe; no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorvel::platform {

// When a process started, as the kernel keeps it.
struct ProcessStart {
  // The kernel's own stamp, exact and the same for as long as the process
  // lives: Linux's clock ticks since boot (field 22 of /proc/PID/stat),
  // macOS's microseconds since 1970 (pbi_start_tvsec and _tvusec). Only
  // stamps of one system and one boot compare.
  uint64_t stamp = 0;
  // The same moment in Unix seconds, for people to read.
  int64_t unixSeconds = 0;
};

// The start of the live process pid; ESRCH (IsNoSuchProcess) when there is
// none or it is a zombie.
base::Result<ProcessStart> ProcessStartOf(pid_t pid);

struct GroupMember {
  pid_t pid = 0;
  uid_t uid = 0;  // effective user ID
  ProcessStart start;
};

// The live processes whose process group ID is pgid, in no particular
// order; zombies are left out. A process that ends while the list is made
// may or may not be in it.
base::Result<std::vector<GroupMember>> LiveGroupMembers(pid_t pgid);

}  // namespace quorvel::platform
