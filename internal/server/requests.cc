#include "internal/server/requests.h"

#include <utility>

#include "internal/json/json.h"
#include "internal/protocol/protocol.h"

namespace quorvel::server {

namespace {

// Keeps the one line it is given.
class KeptReply final : public Reply {
 public:
  void Send(std::string l) override { line = std::move(l); }
  void SendInStep(const std::function<std::string()>& answer) override {
    line = answer();
  }

  std::string line;
};

}  // namespace

void answerRequest(const HandlerContext& ctx, std::string_view line,
                   Reply& reply) {
  protocol::Request request;
  if (!json::Decode(line, request).ok()) {
    reply.Send(encodeResponseLine(
        errorResponse(0, protocol::kInvalidRequest, "Invalid JSON")));
    return;
  }
  if (request.Method == protocol::kMethodHistory) {
    reply.SendInStep(
        [&] { return encodeResponseLine(handleRequest(ctx, request)); });
    return;
  }
  reply.Send(encodeResponseLine(handleRequest(ctx, request)));
}

std::string answerRequest(const HandlerContext& ctx, std::string_view line) {
  KeptReply reply;
  answerRequest(ctx, line, reply);
  return std::move(reply.line);
}

}  // namespace quorvel::server
