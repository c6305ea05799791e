/*
 * Carries one request to the service from building to result. Do assembles the URL, headers and
 * JSON body and hands them to send, which checks the URL, runs the transport and collects the
 * answer; decode then turns that answer into a record or a failure. An HTTP error status is still
 * an ordinary answer until decode sees it, so callers of Do can inspect the status first. The
 * token source is asked anew for each authenticated request.
 */
#include "api/client.h"

#include "base/unicode.h"
#include "base/url.h"

namespace crv::api {
namespace {

// Removes before adding, so the list ends up with one entry for the name in any letter case:
// setting "user-agent" replaces "User-Agent".
void SetHeader(platform::HttpHeaders& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
  headers.emplace_back(name, value);
}

}  // namespace

Result<bool> CappedBody::OnBody(std::string_view bytes) {
  // Takes only what still fits. With 8,388,600 bytes held and 100 arriving, 9 are kept, giving
  // 8,388,609. `out_` never grows beyond that, so the subtraction cannot wrap below zero.
  out_.append(bytes.substr(0, kMaxAnswerBytes + 1 - out_.size()));
  // False stops the reading but is not a failure; decodeWith later recognises the extra byte. A
  // body of exactly the limit still gives true.
  return out_.size() <= kMaxAnswerBytes;
}

std::string Answer::Header(std::string_view name) const {
  const std::string* v = platform::FindHeader(headers, name);
  return v != nullptr ? *v : std::string();
}

std::string QueryEscape(std::string_view code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : code) {
    // Where char is signed, a byte such as 0xE9 would be negative and `c >> 4` would index before
    // the table. As unsigned it gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      // Unambiguous, because a real "+" falls through to the branch below and becomes "%2B".
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Client::Client(std::string base, TokenSource token, std::string version,
               std::unique_ptr<platform::HttpClient> http, platform::FileSystem& fs)
    : Base(std::move(base)),
      Token(std::move(token)),
      Version(std::move(version)),
      HTTP(std::move(http)),
      fs_(fs) {}

std::unique_ptr<Client> Client::New(std::string base, TokenSource token, std::string version,
                                    platform::FileSystem& fs) {
  return New(std::move(base), std::move(token), std::move(version),
             platform::NewHttpClient(kRequestTimeLimit, kStallLimit), fs);
}

std::unique_ptr<Client> Client::New(std::string base, TokenSource token, std::string version,
                                    std::unique_ptr<platform::HttpClient> http,
                                    platform::FileSystem& fs) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Client>(
      new Client(std::move(base), std::move(token), std::move(version), std::move(http), fs));
}

void Client::applyAuth(platform::HttpHeaders& headers, bool authenticated) const {
  SetHeader(headers, "User-Agent", "crv-agent/" + Version);
  if (authenticated) SetHeader(headers, "Authorization", "Bearer " + Token());
}

Result<Answer> Client::send(std::stop_token stop, const platform::HttpRequest& request,
                            platform::HttpBodySink* sink) const {
  // The parsed form serves only for the scheme check and the error text; the transport receives
  // the request unchanged.
  auto url = base::ParseUrl(request.url);
  if (!url) return Fail(url.error().Wrap("parse " + request.url));
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(request.method + " " + request.url + ": unsupported protocol scheme \"" +
                url->scheme + "\"");
  }
  Answer answer;
  // Writes straight into answer.body, so `answer` must be declared first. When a sink takes the
  // body instead, answer.body stays empty, and a failure that decode makes from it carries no
  // text.
  CappedBody capped(answer.body);
  auto head = HTTP->Send(request, sink != nullptr ? *sink : capped, std::move(stop));
  if (!head) return Fail(head.error());
  answer.status = head->status;
  answer.headers = std::move(head->headers);
  return answer;
}

Result<Answer> Client::Do(std::stop_token stop, std::string_view method, std::string_view path,
                          const base::Json* body, bool authenticated,
                          const platform::HttpHeaders& extra, platform::HttpBodySink* sink,
                          platform::TimeLimit limit) const {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = Base + std::string(path);
  request.limit = limit;
  // Declared outside the `if` so that the encoded text outlives send, in case request.body only
  // refers to it.
  std::string encoded;
  if (body != nullptr) {
    encoded = base::WriteJson(*body, -1, base::JsonEscape::kMinimal);
    request.body = encoded;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  applyAuth(request.headers, authenticated);
  for (const auto& [name, value] : extra) SetHeader(request.headers, name, value);
  return send(std::move(stop), request, sink);
}

Result<> Client::json(std::stop_token stop, std::string_view method, std::string_view path,
                      const base::Json* body, bool authenticated) const {
  auto answer = Do(std::move(stop), method, path, body, authenticated);
  if (!answer) return Fail(answer.error());
  return decode(*answer);
}

// The nullptr becomes an empty function, which makes decodeWith stop after the size and status
// checks without parsing the body.
Result<> Client::decode(const Answer& answer) { return decodeWith(answer, nullptr); }

Result<> Client::decodeWith(const Answer& answer,
                            const std::function<Result<>(const base::Json&)>& read) {
  // Comes first because a body over the limit was cut short, and neither an error text nor JSON
  // should be read from a fragment.
  if (answer.body.size() > kMaxAnswerBytes) return Fail("response too large");
  if (answer.status >= 400) return Fail(NewError(answer.status, answer.body).ToFailure());
  if (!read || answer.body.empty()) return {};
  auto json = base::ParseJson(answer.body);
  if (!json) return Fail(json.error());
  return read(*json);
}

}  // namespace crv::api
