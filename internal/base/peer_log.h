// Daemon-log lines that a client causes.
//
// Anything a client other than root can make the helper write to its log
// (a refusal of any kind, a drop, a failure to read who it is) goes through
// a PeerLog keyed by that client's uid, which lets some lines through and
// counts the rest (server/log_limiter.h is the one the server uses). Root's
// lines, and every line of the helper's own work, are written as they come.
//
// Two ways to name the client:
//   - QLOG_PEER(log, uid, ...) where the caller knows both;
//   - QLOG_SCOPED_PEER(...) in code below the server that does not know who
//     it works for (the engine check, which the Manager calls as well): the
//     thread carrying out a client's request names the client and the log
//     with a PeerLogScope for that time. Without a scope the line is the
//     helper's own and is written.
// Both leave the message's arguments unevaluated for a line that is left
// out, so a flood costs a count, not a format.
//
// Thread-safe; a PeerLogScope belongs to the thread that made it.
#pragma once

#include <cstdint>

#include "internal/base/log.h"

namespace quorvel::base {

class PeerLog {
 public:
  // Whether a line caused by the client uid is to be written now; a line
  // refused here is counted, and reported by the log later. Root's lines
  // are always admitted.
  virtual bool Admit(int64_t uid) = 0;

 protected:
  ~PeerLog() = default;
};

// Whether a line of uid goes out through log; with no log, it does.
inline bool PeerLineAdmitted(PeerLog* log, int64_t uid) {
  return log == nullptr || log->Admit(uid);
}

// For as long as it lives, the QLOG_SCOPED_PEER lines of this thread are
// the client uid's, through log (null: written as they come). Scopes nest;
// each restores the one before.
class PeerLogScope {
 public:
  PeerLogScope(PeerLog* log, int64_t uid);
  ~PeerLogScope();
  PeerLogScope(const PeerLogScope&) = delete;
  PeerLogScope& operator=(const PeerLogScope&) = delete;

  // Whether a line of this thread's client, if any, is to be written now.
  static bool Admitted();

 private:
  PeerLog* const log;
  const int64_t uid;
  const PeerLogScope* const outer;
};

}  // namespace quorvel::base

#define QLOG_PEER(log, uid, ...)                           \
  do {                                                     \
    if (::quorvel::base::PeerLineAdmitted((log), (uid))) { \
      QLOG(__VA_ARGS__);                                   \
    }                                                      \
  } while (0)

#define QLOG_SCOPED_PEER(...)                        \
  do {                                               \
    if (::quorvel::base::PeerLogScope::Admitted()) { \
      QLOG(__VA_ARGS__);                             \
    }                                                \
  } while (0)
