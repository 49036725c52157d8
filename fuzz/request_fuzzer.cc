// Fuzzes the whole request path, bytes to bytes, through answerRequest, the
// function the server answers every line with: decoding, dispatch to the
// handlers and encoding, against a Manager whose launches always fail, so
// nothing an input names is ever run.
//
// Beyond "no crash, no sanitizer report", every input must get exactly one
// line: compact, well-formed UTF-8 with the wire's escapes, an object with
// exactly one of "result" and "error", "id" only when non-zero and equal to
// the request's, and the answer the method calls for. A client of unknown
// user on a server locked to a group gets the same answers, except that
// "start" and "stop" are refused and so is "history".
//
// If it failed, a line any local user can send could crash the root
// daemon, corrupt its memory, or leave a client with no answer, two
// answers, or one that its parser cannot trust.
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/access/clients.h"
#include "internal/base/log.h"
#include "internal/base/notification.h"
#include "internal/base/rwlock.h"
#include "internal/json/json.h"
#include "internal/process/manager.h"
#include "internal/protocol/protocol.h"
#include "internal/server/requests.h"
#include "internal/testing/protocol_text.h"

namespace quorvel::fuzz {
namespace {

// Every engine approved as named, none launched: no input the fuzzer makes
// up can run a program.
class NoLaunch final : public process::EngineGate {
 public:
  base::Result<process::ApprovedEngine> Approve(
      const std::string& named) const override {
    return approve(named, named);
  }
  base::Result<pid_t> Spawn(const process::ApprovedEngine&,
                            const platform::SpawnRequest&) const override {
    return base::Error::Msg("launching is off in the fuzzer", EPERM);
  }
};

struct Harness {
  Harness() {
    // The audit lines of "start" and "stop" would bury the fuzzer's own
    // output.
    base::SetLogFdForTesting(devNull);
  }

  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The state path's directory does not exist: even a launch that got
  // through would leave no file behind.
  std::unique_ptr<process::Manager> manager =
      process::NewManager("/nonexistent-quorvel-fuzz/state", {}, nullptr,
                          std::make_shared<const NoLaunch>());
  base::Notification shutdown;
  // A client anyone may be, and one of unknown user on a server locked to
  // a group, which may not start or stop.
  server::HandlerContext open{*manager, shutdown};
  access::ClientRules wheel{"wheel", access::SignaturePolicy{}};
  std::unique_ptr<access::ClientAccess> unknown =
      wheel.Open(-1, platform::PeerCredentials{});
  server::HandlerContext locked = [this] {
    server::HandlerContext c{*manager, shutdown};
    c.clientRules = &wheel;
    c.access = unknown.get();
    return c;
  }();
};

std::string withId(int64_t id, std::string_view rest) {
  std::string s = "{";
  if (id != 0) s += "\"id\":" + std::to_string(id) + ",";
  s += rest;
  s += "}";
  return s;
}

// The wire's text rules, checked on the raw bytes of one response line
// (its line feed removed): well-formed UTF-8, no raw control byte, none of
// < > & and neither U+2028 nor U+2029 left unescaped.
void checkWireText(std::string_view in, std::string_view body) {
  std::vector<char32_t> cps;
  if (!DecodeUtf8(body, cps)) Fail("response is not UTF-8", in, body);
  for (char32_t c : cps) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 ||
        c == 0x2029) {
      Fail("character left unescaped in the response", in, body);
    }
  }
}

// The shape: an object holding "id" (only when non-zero), and exactly one
// of "result" and "error", in that order, in its one compact form.
protocol::Response checkShape(std::string_view in, std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) Fail("response is not JSON", in, body);
  const json::Value::Object* obj = parsed->asObject();
  if (obj == nullptr) Fail("response is no object", in, body);
  for (const auto& [key, value] : *obj) {
    if (key != "id" && key != "result" && key != "error") {
      Fail("unexpected member in the response", in, body);
    }
  }
  if ((obj->count("result") == 1) == (obj->count("error") == 1)) {
    Fail("response needs exactly one of result and error", in, body);
  }
  if (const json::Value* err = parsed->find("error")) {
    const json::Value::Object* e = err->asObject();
    if (e == nullptr || e->size() != 2 || err->find("code") == nullptr ||
        err->find("code")->asNumber() == nullptr ||
        err->find("message") == nullptr ||
        err->find("message")->asString() == nullptr) {
      Fail("error is not {code, message}", in, body);
    }
  }
  auto resp = json::Decode<protocol::Response>(body);
  if (!resp.ok()) Fail("response does not decode", in, body);
  if (obj->count("id") == 1 && resp->ID == 0) Fail("id 0 written", in, body);
  auto again = json::Encode(*resp);
  if (!again.ok() || *again != body) {
    Fail("response is not in its one compact form", in, body);
  }
  return *resp;
}

void checkAnswer(std::string_view in, std::string_view body,
                 const protocol::Response& resp) {
  protocol::Request req;
  if (!json::Decode(in, req).ok()) {
    if (body != testing::kInvalid) {
      Fail("undecodable line not answered Invalid JSON", in, body);
    }
    return;
  }
  if (resp.ID != req.ID) Fail("response id differs from request id", in, body);
  const std::string& m = req.Method;
  std::string want;
  if (m == protocol::kMethodVersion) {
    want = withId(req.ID, "\"result\":" + testing::VersionResult());
  } else if (m == protocol::kMethodStatus) {
    want = withId(req.ID, R"("result":{"running":false,"status":"stopped"})");
  } else if (m == protocol::kMethodStop) {
    want = withId(req.ID, R"("result":{"status":"not_running"})");
  } else if (m == protocol::kMethodDetails) {
    want = withId(
        req.ID, R"("result":{"running":false,"status":"stopped","clients":0})");
  } else if (m == protocol::kMethodAccess) {
    want =
        withId(req.ID, R"("result":{"uid":-1,"pid":-1,"receivesOutput":true,)"
                       R"("mayControl":true,"rules":{"signatures":"off",)"
                       R"("enginesLimited":false,"maxClients":0,)"
                       R"("maxClientsPerUser":0}})");
  } else if (m == protocol::kMethodHistory) {
    // Nothing is retained; the params either ask for lines or are refused.
    const bool ok = body == withId(req.ID, R"("result":{"lines":[]})") ||
                    (resp.Error.has_value() &&
                     resp.Error->Code == protocol::kInvalidParams &&
                     (resp.Error->Message == "Invalid params" ||
                      resp.Error->Message == "Failed to parse params"));
    if (!ok) Fail("history answered other than it can be", in, body);
    return;
  } else if (m == protocol::kMethodStart) {
    // Nothing runs and nothing can be launched: the params are refused, a
    // path is missing, or the launch fails.
    auto startsWith = [&](std::string_view p) {
      return resp.Error->Message.rfind(p, 0) == 0;
    };
    const bool ok =
        resp.Error.has_value() &&
        ((resp.Error->Code == protocol::kInvalidParams &&
          (resp.Error->Message == "Failed to parse params" ||
           resp.Error->Message == "Invalid params" ||
           resp.Error->Message == "tarnixPath and configPath are required")) ||
         (resp.Error->Code == protocol::kStartFailed &&
          (startsWith("tarnix binary not found: ") ||
           startsWith("config file not found: ") || startsWith("failed to "))));
    if (!ok) Fail("start answered other than it can be", in, body);
    return;
  } else {
    // The method as decoded (invalid bytes already U+FFFD) comes back in
    // the message, cut to its first bytes when long.
    std::string msg;
    json::AppendString(
        msg,
        "Method not found: " + server::cutEcho(m, server::kMaxMethodEchoBytes));
    want = withId(req.ID, R"("error":{"code":-32601,"message":)" + msg + "}");
  }
  if (body != want) Fail("wrong answer for the method", in, body);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::fuzz;
  static Harness* const h = new Harness;  // lives for the whole run
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string out = quorvel::server::answerRequest(h->open, in);
  if (out.empty() || out.back() != '\n') Fail("not one whole line", in, out);
  std::string_view body(out.data(), out.size() - 1);
  if (body.find('\n') != std::string_view::npos) {
    Fail("more than one line", in, out);
  }
  checkWireText(in, body);
  quorvel::protocol::Response resp = checkShape(in, body);
  checkAnswer(in, body, resp);
  if (h->manager->IsRunning()) Fail("an engine is running", in, out);

  // The locked-out client gets the same answers, except that "start" and
  // "stop" are refused, and "history" too (no engine runs here, so
  // "details" has no paths to leave out), before anything else is looked at.
  std::string refused = quorvel::server::answerRequest(h->locked, in);
  quorvel::protocol::Request req;
  std::string want = out;
  auto deniedTo = [&](std::string_view what) {
    return withId(req.ID, std::string(R"("error":{"code":-32004,"message":)"
                                      R"("permission denied: uid -1 is not )"
                                      R"(allowed to )") +
                              std::string(what) +
                              R"(: the helper could not tell which user )"
                              R"(connected"})") +
           "\n";
  };
  if (quorvel::json::Decode(in, req).ok()) {
    if (req.Method == quorvel::protocol::kMethodStart ||
        req.Method == quorvel::protocol::kMethodStop) {
      want = deniedTo("control the engine");
    } else if (req.Method == quorvel::protocol::kMethodHistory) {
      want = deniedTo("read the engine's output");
    } else if (req.Method == quorvel::protocol::kMethodAccess) {
      // The locked-out client is told why, and what the rules are.
      want = withId(req.ID,
                    R"("result":{"uid":-1,"pid":-1,"receivesOutput":false,)"
                    R"("outputRefusal":"the helper could not tell which user )"
                    R"(connected","mayControl":false,"controlRefusal":"the )"
                    R"(helper could not tell which user connected","rules":)"
                    R"({"group":"wheel","signatures":"off","enginesLimited":)"
                    R"(false,"maxClients":0,"maxClientsPerUser":0}})") +
             "\n";
    }
  }
  if (refused != want) Fail("locked-out client answered wrongly", in, refused);
  return 0;
}
