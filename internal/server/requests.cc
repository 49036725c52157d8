/*
 * Decodes a request line, gets its response from handleRequest and passes the encoded bytes to a
 * Reply; the overload that returns a string runs the same path with a Reply that stores them.
 */
#include "internal/server/requests.h"

#include <utility>

#include "internal/json/json.h"
#include "internal/protocol/protocol.h"

namespace quorvel::server {

namespace {

// Keeps the one line it is given.
class KeptReply final : public Reply {
 public:
  explicit KeptReply(const History* h) : history(h) {}

  void Respond(std::string l) override { line = std::move(l); }
  void RespondInOrder(
      const std::function<std::string(const History*)>& answer) override {
    line = answer(history);
  }

  const History* const history;
  std::string line;
};

}  // namespace

void answerRequest(const HandlerContext& ctx, std::string_view line,
                   Reply& reply) {
  protocol::Request request;
  if (!json::Decode(line, request).ok()) {
    reply.Respond(encodeResponseLine(
        errorResponse(0, protocol::kInvalidRequest, "Invalid JSON")));
    return;
  }
  if (request.Method == protocol::kMethodHistory) {
    // The lambda holds ctx and request by reference, so a Reply must run it before RespondInOrder
    // returns, never keep it for later.
    reply.RespondInOrder([&](const History* history) {
      return encodeResponseLine(handleRequest(ctx, request, history));
    });
    return;
  }
  reply.Respond(encodeResponseLine(handleRequest(ctx, request, nullptr)));
}

std::string answerRequest(const HandlerContext& ctx, std::string_view line,
                          const History* history) {
  KeptReply reply(history);
  answerRequest(ctx, line, reply);
  // A member is not moved implicitly on return; without std::move the line would be copied.
  return std::move(reply.line);
}

}  // namespace quorvel::server
