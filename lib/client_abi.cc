// The C interface of libquorvel over the client core (internal/client).
//
// Every entry catches what C++ could throw (allocation failure), so that
// nothing unwinds into a C caller, and turns the core's outcomes into QV_
// results, keeping the failure's code and message on the handle.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "internal/base/build_info.h"
#include "internal/client/client.h"
#include "internal/json/json.h"
#include "internal/protocol/protocol.h"
#include "quorvel/client.h"

using quorvel::client::Code;
using quorvel::client::Outcome;

struct qv_client {
  std::unique_ptr<quorvel::client::Client> core;
  // Filled by each qv_next and copied out: used again, its texts keep their
  // memory from line to line.
  quorvel::client::Event event;
  int64_t errorCode = 0;
  std::string errorMessage;
};

namespace {

namespace client = quorvel::client;
namespace protocol = quorvel::protocol;
namespace json = quorvel::json;

// A negative limit waits without one: ten years stands for that.
std::chrono::milliseconds limit(int timeoutMs) {
  if (timeoutMs < 0) return std::chrono::hours(24 * 365 * 10);
  return std::chrono::milliseconds(timeoutMs);
}

int result(Code code) {
  switch (code) {
    case Code::kOk:
      return QV_OK;
    case Code::kTimeout:
      return QV_TIMEOUT;
    case Code::kGap:
      return QV_GAP;
    case Code::kPlain:
      return QV_PLAIN;
    case Code::kHelperError:
      return QV_E_HELPER;
    case Code::kConnection:
      return QV_E_CONNECTION;
    case Code::kProtocol:
      return QV_E_PROTOCOL;
    case Code::kArgument:
      return QV_E_ARGUMENT;
    case Code::kSystem:
      return QV_E_SYSTEM;
  }
  return QV_E_PROTOCOL;
}

// Keeps the outcome's failure on the handle; returns its result.
int finish(qv_client* c, const Outcome& o) {
  if (o.code != Code::kOk && o.code != Code::kPlain) {
    c->errorCode = o.error.Code;
    c->errorMessage = o.error.Message;
  }
  return result(o.code);
}

int argument(qv_client* c, const char* why) {
  c->errorCode = 0;
  c->errorMessage = why;
  return QV_E_ARGUMENT;
}

int unreadable(qv_client* c) {
  c->errorCode = 0;
  c->errorMessage = "unreadable result";
  return QV_E_PROTOCOL;
}

// A copy the caller releases with qv_free (free), or null.
char* copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Runs body, turning an exception into QV_E_MEMORY.
template <class F>
int guarded(qv_client* c, F&& body) {
  if (c == nullptr) return QV_E_ARGUMENT;
  try {
    c->errorCode = 0;
    c->errorMessage.clear();
    return body();
  } catch (...) {
    c->errorCode = ENOMEM;
    c->errorMessage = "out of memory";
    return QV_E_MEMORY;
  }
}

// Makes the call and reads its result as R into *out.
template <class R>
int callInto(qv_client* c, const char* method, const std::string& params,
             int timeoutMs, R* out) {
  Outcome o = c->core->Call(method, params, limit(timeoutMs));
  if (o.code != Code::kOk) return finish(c, o);
  if (!json::Decode(o.result, *out).ok()) return unreadable(c);
  return QV_OK;
}

}  // namespace

extern "C" {

int qv_open(const char* socketPath, qv_client** out) {
  if (out == nullptr) return QV_E_ARGUMENT;
  *out = nullptr;
  try {
    auto c = std::make_unique<qv_client>();
    Outcome o;
    c->core = client::Client::Open(
        socketPath != nullptr ? socketPath : quorvel::build::kSocketPath, {},
        &o);
    if (c->core == nullptr) return result(o.code);
    const int r = finish(c.get(), o);
    *out = c.release();
    return r;
  } catch (...) {
    return QV_E_MEMORY;
  }
}

void qv_close(qv_client* c) { delete c; }

int qv_fd(const qv_client* c) {
  // The handle was made non-const by qv_open; asking for the descriptor
  // starts keeping it exact.
  return c != nullptr ? const_cast<qv_client*>(c)->core->ReadyFd() : -1;
}

int qv_version(qv_client* c, int timeoutMs, char** version,
               int64_t* protocolVersion) {
  return guarded(c, [&]() -> int {
    protocol::VersionResult r;
    int rc = callInto(c, protocol::kMethodVersion, "", timeoutMs, &r);
    if (rc != QV_OK) return rc;
    if (version != nullptr) {
      *version = copy(r.Version);
      if (*version == nullptr) throw std::bad_alloc();
    }
    if (protocolVersion != nullptr) *protocolVersion = r.Protocol;
    return QV_OK;
  });
}

int qv_helper_build(qv_client* c, int timeoutMs, char** build) {
  return guarded(c, [&]() -> int {
    if (build == nullptr) return argument(c, "no place for the build");
    *build = nullptr;
    protocol::VersionResult r;
    int rc = callInto(c, protocol::kMethodVersion, "", timeoutMs, &r);
    if (rc != QV_OK) return rc;
    *build = copy(r.Build);
    if (*build == nullptr) throw std::bad_alloc();
    return QV_OK;
  });
}

int qv_status(qv_client* c, int timeoutMs, int* running, int64_t* pid) {
  return guarded(c, [&]() -> int {
    protocol::StatusResult r;
    int rc = callInto(c, protocol::kMethodStatus, "", timeoutMs, &r);
    if (rc != QV_OK) return rc;
    if (running != nullptr) *running = r.Running ? 1 : 0;
    if (pid != nullptr) *pid = r.PID;
    return QV_OK;
  });
}

int qv_details(qv_client* c, int timeoutMs, char** out) {
  return guarded(c, [&]() -> int {
    if (out == nullptr) return argument(c, "no place for the result");
    *out = nullptr;
    Outcome o = c->core->Call(protocol::kMethodDetails, "", limit(timeoutMs));
    if (o.code != Code::kOk) return finish(c, o);
    *out = copy(o.result);
    if (*out == nullptr) throw std::bad_alloc();
    return QV_OK;
  });
}

int qv_access(qv_client* c, int timeoutMs, char** out) {
  return guarded(c, [&]() -> int {
    if (out == nullptr) return argument(c, "no place for the result");
    *out = nullptr;
    Outcome o = c->core->Call(protocol::kMethodAccess, "", limit(timeoutMs));
    if (o.code != Code::kOk) return finish(c, o);
    *out = copy(o.result);
    if (*out == nullptr) throw std::bad_alloc();
    return QV_OK;
  });
}

int qv_start(qv_client* c, const char* engine, const char* config,
             const char* restart, int timeoutMs, int64_t* pid) {
  return guarded(c, [&]() -> int {
    if (engine == nullptr || config == nullptr) {
      return argument(c, "the engine and its config are required");
    }
    protocol::StartParams params;
    params.TarnixPath = engine;
    params.ConfigPath = config;
    if (restart != nullptr) params.Restart = restart;
    auto text = json::Encode(params);
    if (!text.ok()) return argument(c, "the paths cannot be sent");
    protocol::StartResult r;
    int rc = callInto(c, protocol::kMethodStart, *text, timeoutMs, &r);
    if (rc != QV_OK) return rc;
    if (pid != nullptr) *pid = r.PID;
    return QV_OK;
  });
}

int qv_stop(qv_client* c, int timeoutMs, int* wasRunning) {
  return guarded(c, [&]() -> int {
    protocol::StopResult r;
    int rc = callInto(c, protocol::kMethodStop, "", timeoutMs, &r);
    if (rc != QV_OK) return rc;
    if (wasRunning != nullptr) {
      *wasRunning = r.Status == protocol::kStatusNotRunning ? 0 : 1;
    }
    return QV_OK;
  });
}

int qv_call(qv_client* c, const char* method, const char* params, int timeoutMs,
            char** out) {
  return guarded(c, [&]() -> int {
    if (method == nullptr || out == nullptr) {
      return argument(c, "a method and a place for the result are required");
    }
    *out = nullptr;
    Outcome o = c->core->Call(method, params != nullptr ? params : "",
                              limit(timeoutMs));
    if (o.code != Code::kOk) return finish(c, o);
    *out = copy(o.result);
    if (*out == nullptr) throw std::bad_alloc();
    return QV_OK;
  });
}

int qv_follow(qv_client* c, int64_t after, int timeoutMs) {
  return guarded(
      c, [&] { return finish(c, c->core->Follow(after, limit(timeoutMs))); });
}

int qv_next(qv_client* c, int timeoutMs, qv_line** out) {
  return guarded(c, [&]() -> int {
    if (out == nullptr) return argument(c, "no place for the line");
    *out = nullptr;
    client::Event& e = c->event;
    const Code code = c->core->Next(limit(timeoutMs), &e);
    if (code != Code::kOk && code != Code::kGap) {
      if (code != Code::kTimeout) finish(c, c->core->LastLoss());
      return result(code);
    }
    // One block: the record, then its level and message.
    const size_t size =
        sizeof(qv_line) + e.level.size() + 1 + e.message.size() + 1;
    auto* line = static_cast<qv_line*>(std::malloc(size));
    if (line == nullptr) throw std::bad_alloc();
    char* level = reinterpret_cast<char*>(line + 1);
    char* message = level + e.level.size() + 1;
    std::memcpy(level, e.level.data(), e.level.size());
    level[e.level.size()] = '\0';
    std::memcpy(message, e.message.data(), e.message.size());
    message[e.message.size()] = '\0';
    line->seq = e.seq;
    line->time_ms = e.timeMs;
    line->level = level;
    line->message = message;
    line->message_length = e.message.size();
    line->after_seq = e.afterSeq;
    line->helper_restarted = e.helperRestarted ? 1 : 0;
    *out = line;
    return result(code);
  });
}

int qv_reconnect(qv_client* c, int timeoutMs) {
  return guarded(
      c, [&] { return finish(c, c->core->Reconnect(limit(timeoutMs))); });
}

int64_t qv_last_seq(const qv_client* c) {
  return c != nullptr ? c->core->LastSeq() : 0;
}

int64_t qv_error_code(const qv_client* c) {
  return c != nullptr ? c->errorCode : 0;
}

const char* qv_error_message(const qv_client* c) {
  return c != nullptr ? c->errorMessage.c_str() : "";
}

const char* qv_result_name(int r) {
  switch (r) {
    case QV_OK:
      return "QV_OK";
    case QV_TIMEOUT:
      return "QV_TIMEOUT";
    case QV_GAP:
      return "QV_GAP";
    case QV_PLAIN:
      return "QV_PLAIN";
    case QV_E_HELPER:
      return "QV_E_HELPER";
    case QV_E_CONNECTION:
      return "QV_E_CONNECTION";
    case QV_E_PROTOCOL:
      return "QV_E_PROTOCOL";
    case QV_E_ARGUMENT:
      return "QV_E_ARGUMENT";
    case QV_E_MEMORY:
      return "QV_E_MEMORY";
    case QV_E_SYSTEM:
      return "QV_E_SYSTEM";
    default:
      return "unknown result";
  }
}

const char* qv_library_version(void) { return quorvel::build::kVersion; }

const char* qv_library_build(void) { return quorvel::build::kBuild; }

void qv_free(void* p) { std::free(p); }

}  // extern "C"
