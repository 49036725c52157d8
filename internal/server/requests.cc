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

// The answer line of response, its error message cut (see the header).
std::string encodeAnswer(protocol::Response response) {
  if (response.Error &&
      response.Error->Message.size() > kMaxErrorMessageBytes) {
    response.Error->Message =
        cutEcho(response.Error->Message, kMaxErrorMessageBytes);
  }
  return encodeResponseLine(response);
}

}  // namespace

std::string cutEcho(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t cut = maxBytes;
  // Back to the first byte of the sequence the cut falls in: a
  // continuation byte is 10xxxxxx.
  for (int back = 0; back < 3 && cut > 0 &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       back++) {
    cut--;
  }
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";  // U+2026, "…"
  return out;
}

void answerRequest(const HandlerContext& ctx, std::string_view line,
                   Reply& reply) {
  protocol::Request request;
  if (!json::Decode(line, request).ok()) {
    reply.Respond(encodeResponseLine(
        errorResponse(0, protocol::kInvalidRequest, "Invalid JSON")));
    return;
  }
  if (request.Method == protocol::kMethodHistory) {
    reply.RespondInOrder([&](const History* history) {
      return encodeAnswer(handleRequest(ctx, request, history));
    });
    return;
  }
  reply.Respond(encodeAnswer(handleRequest(ctx, request, nullptr)));
}

std::string answerRequest(const HandlerContext& ctx, std::string_view line,
                          const History* history) {
  KeptReply reply(history);
  answerRequest(ctx, line, reply);
  // A member is not moved implicitly on return; without std::move the line would be copied.
  return std::move(reply.line);
}

}  // namespace quorvel::server
