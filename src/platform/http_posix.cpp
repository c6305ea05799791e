#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "platform/http.h"

namespace crv::platform {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 256 * 1024;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The state of one request, shared with libcurl's callbacks.
struct Transfer {
  HttpBodySink* sink = nullptr;
  std::stop_token stop;
  const HttpStepHook* hook = nullptr;
  // With a stall limit: how long the transfer may go without a byte moving, and when the
  // byte counts last changed.
  std::optional<std::chrono::milliseconds> stall_limit;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point moved_at;
  bool stalled = false;
  HttpHead head;
  bool head_given = false;
  bool stopped_reading = false;  // the sink asked for no more body
  std::optional<Error> sink_error;

  // Hands the head to the sink once. Returns false when the sink refused it.
  bool GiveHead() {
    if (head_given) return !sink_error;
    head_given = true;
    if (auto r = sink->OnHead(head); !r) sink_error = r.error();
    return !sink_error;
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Collects the headers of each answer; a new status line (a redirect followed, an interim
// answer) starts the list afresh, so what remains belongs to the final answer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->head = HttpHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int status = 0;
      for (char c : line.substr(sp + 1, 3)) status = status * 10 + (c - '0');
      t->head.status = status;
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (*t->hook) (*t->hook)("read");
  // A proxy's refusal is not the service's answer: the caller hears of it as a failure.
  if (t->head.status == 407) return size * n;
  if (!t->GiveHead()) return 0;
  auto go_on = t->sink->OnBody(std::string_view(data, size * n));
  if (!go_on) {
    t->sink_error = go_on.error();
    return 0;
  }
  if (!*go_on) {
    t->stopped_reading = true;
    return 0;
  }
  return size * n;
}

// Called by libcurl often while data moves and about once a second while it waits (also while
// it connects).
int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  if (t->stall_limit) {
    const auto now = std::chrono::steady_clock::now();
    if (down + up != t->moved) {
      t->moved = down + up;
      t->moved_at = now;
    } else if (now - t->moved_at >= *t->stall_limit) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::chrono::milliseconds limit, std::chrono::milliseconds stall, HttpStepHook hook)
      : limit_(limit), stall_(stall), hook_(std::move(hook)) {}
  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<HttpHead> Send(const HttpRequest& req, HttpBodySink& sink, std::stop_token stop) override {
    const std::string what = req.method + " " + req.url;
    if (stop.stop_requested()) return Fail(Error(kCancelled, what + ": cancelled"));
    CURL* h = Take();
    if (h == nullptr) return Fail(what + ": cannot start a transfer");

    Transfer t{&sink, std::move(stop), &hook_};
    const bool bulk = req.limit == TimeLimit::kStall;
    if (bulk) {
      t.stall_limit = stall_;
      t.moved_at = std::chrono::steady_clock::now();
    }
    Slist headers;
    auto add = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l != nullptr) {
        (void)headers.release();
        headers.reset(l);
      }
    };
    for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
    // libcurl would add a form content type to a POST and "Expect: 100-continue" to a large
    // body; neither is wanted.
    if (!FindHeader(req.headers, "Content-Type")) add("Content-Type:");
    add("Expect:");

    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Plain http is for loopback services only; a redirect to it from https is refused.
    const bool secure = IsHttps(req.url);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A bulk transfer has no overall limit; OnProgress watches it for a stall instead.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, bulk ? 0L : static_cast<long>(limit_.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    if (hook_) hook_("send");
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A tunnel through a proxy (https) that the proxy refused: its answer to CONNECT.
    long tunnel = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    Give(h);

    if (t.sink_error) return Fail(*t.sink_error);
    if (t.stalled) {
      return Fail(Error(kSystem, what + ": stalled: no data moved for " + base::FormatDuration(stall_),
                        CURLE_OPERATION_TIMEDOUT));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && t.stop.stop_requested())) {
      return Fail(Error(kCancelled, what + ": cancelled"));
    }
    if (tunnel == 407 || (rc == CURLE_OK && status == 407)) return Fail(ProxyRefused(what));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure) {
      const std::string* to = FindHeader(t.head.headers, "Location");
      return Fail(PlainRedirectRefused(what, to != nullptr ? *to : "?"));
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_reading)) {
      const std::string detail =
          message[0] != '\0' ? std::string(Trim(message)) : std::string(curl_easy_strerror(rc));
      return Fail(Error(kSystem, what + ": " + detail, rc));
    }
    if (status != 0) t.head.status = static_cast<int>(status);
    if (!t.GiveHead()) return Fail(*t.sink_error);
    return std::move(t.head);
  }

 private:
  CURL* Take() CRV_EXCLUDES(mu_) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Keeps a handle, and the connections it holds open, for a later request. Resetting drops
  // the options that point into the finished request's memory.
  void Give(CURL* h) CRV_EXCLUDES(mu_) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds stall_;
  const HttpStepHook hook_;
  std::mutex mu_;
  std::vector<CURL*> idle_ CRV_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds time_limit,
                                          std::chrono::milliseconds stall_limit,
                                          HttpStepHook hook) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(time_limit, stall_limit, std::move(hook));
}

}  // namespace crv::platform
