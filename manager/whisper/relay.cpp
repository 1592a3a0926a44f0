/*
 * Reaches the local speech server in two separate ways. The status query is one short exchange
 * whose failures end up as text in the returned struct, so its caller has no error to handle. A
 * transcription takes two calls: the first sends the upload through a body source that counts its
 * bytes and hands back an open exchange, the second drains that exchange into the dashboard's
 * response. Counting while streaming is what holds an upload of undeclared length to the size
 * limit.
 */
#include "manager/whisper/relay.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/format.h"
#include "common/strings.h"

namespace orvane::whisper {

namespace {

struct modelEntry {
  std::string id;
};
struct modelList {
  std::vector<modelEntry> data;
};
Status fromJson(const boost::json::value& v, modelEntry& m) {
  return json::ObjectReader(v).field("id", m.id).status();
}
Status fromJson(const boost::json::value& v, modelList& l) {
  if (!v.is_object()) return json::typeError(v, "object");
  return json::ObjectReader(v).field("data", l.data).status();
}

// Fields that belong to one connection, not to the answer.
constexpr std::array<std::string_view, 7> kHopByHop = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
    "TE",         "Trailer",    "Upgrade"};

// HTTP header names ignore case, so "transfer-encoding" has to match as well.
bool hopByHop(std::string_view name) {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view h) { return text::equalFoldAscii(h, name); });
}

}  // namespace

void toJson(json::Writer& w, const whisperStatusResponse& v) {
  w.beginObject();
  json::member(w, "available", v.Available);
  if (!v.Models.empty()) json::member(w, "models", v.Models);
  if (!v.Error.empty()) json::member(w, "error", v.Error);
  w.endObject();
}

whisperStatusResponse CheckStatus() {
  const http::Client client(kStatusLimit);
  http::OutgoingRequest req;
  req.url = std::string(kModelsURL);
  whisperStatusResponse out;
  auto answer = client.send(Context(), req);
  if (!answer) {
    out.Error = format("Service Whisper non disponible: %v", answer.error());
    return out;
  }
  // Any answer counts as available; only its body tells the models.
  out.Available = true;
  // A body that fails to arrive and one that fails to decode end in the same error, with Available
  // left true.
  auto body = (*answer)->readAll();
  auto list = body ? json::decode<modelList>(*body) : Expected<modelList>(body.error());
  if (!list) {
    out.Error = "Impossible de lire la liste des modeles";
    return out;
  }
  for (auto& m : list->data) out.Models.push_back(std::move(m.id));
  return out;
}

// With 10 bytes left and a cap of 4096 this asks for 11; with 0 left it still asks for 1, which
// shows whether the body goes on.
std::size_t LimitedBody::allowed(std::size_t cap) const {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(cap), std::max<std::int64_t>(left_, 0) + 1));
}

// A body of exactly the limit brings left_ to 0 and passes; one more byte makes it -1 and the read
// fails. left_ never rises again, so later reads fail too.
Expected<std::size_t> LimitedBody::counted(Expected<std::size_t> n) {
  if (!n) return n;
  left_ -= static_cast<std::int64_t>(*n);
  if (left_ < 0) return Error(std::string(http::kBodyTooLarge));
  return n;
}

Expected<std::size_t> LimitedBody::read(char* buf, std::size_t cap) {
  return counted(r_.readBody(buf, allowed(cap)));
}

Expected<std::size_t> LimitedBody::readToPipe(int pipeFd, std::size_t max) {
  return counted(r_.readBodyToPipe(pipeFd, allowed(max)));
}

Expected<std::unique_ptr<http::Exchange>> Transcribe(const Context& ctx, http::Request& upload,
                                                     std::int64_t length,
                                                     std::string_view contentType) {
  const std::string url(kTranscribeURL);
  // A length of -1 passes here and is held to the limit by LimitedBody as the bytes come in.
  if (length > kMaxUpload) {
    return Error(format("Post \"%s\": http: request body too large", url));
  }
  LimitedBody body(upload, kMaxUpload);
  http::OutgoingRequest req;
  req.method = "POST";
  req.url = url;
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  req.bodySource = &body;
  req.bodyLength = length;
  const http::Client client(kRelayLimit);
  return client.send(ctx, req);
}

Status CopyAnswer(http::Exchange& answer, http::ResponseWriter& w) {
  http::Headers& h = w.header();
  answer.headers().forEach([&](std::string_view name, std::string_view value) {
    if (!hopByHop(name)) h.add(name, value);
  });
  w.writeHeader(answer.status());
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = answer.read(buf.data(), buf.size());
    if (!n) {
      // Ending our answer normally would pass a truncated transcription off
      // as a whole one.
      w.abort();
      return n.error();
    }
    if (*n == 0) return {};
    // Flushed after each chunk, so that the client gets the answer as it arrives.
    if (!w.write(std::string_view(buf.data(), *n)) || !w.flush()) return {};  // the client left
  }
}

}  // namespace orvane::whisper
