#include <windows.h>
// <winhttp.h> needs the types of <windows.h>.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cwctype>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "platform/http.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

constexpr DWORD kBufferSize = 256 * 1024;
constexpr int kMaxRedirects = 10;

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using UniqueInternet = std::unique_ptr<void, InternetClose>;

// Texts for the WinHTTP failures met most, for systems whose winhttp.dll carries none.
std::string KnownMessage(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer could not be read";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "secure channel error (the server's certificate or TLS setup was refused)";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate was refused";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "the redirect could not be followed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is not http or https";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is not valid";
    default:
      return "WinHTTP error " + std::to_string(err);
  }
}

// "what: message" for a WinHTTP failure; its codes have their texts in winhttp.dll.
Error HttpError(const std::string& what, DWORD err) {
  if (err >= WINHTTP_ERROR_BASE && err <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     ::GetModuleHandleW(L"winhttp.dll"), err, 0,
                                     reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string message = n > 0 && buf != nullptr ? Narrow(std::wstring_view(buf, n)) : "";
    if (buf != nullptr) ::LocalFree(buf);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
    if (message.empty()) message = KnownMessage(err);
    return Error(kSystem, what + ": " + message, static_cast<long>(err));
  }
  return WinError(what, "", err);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The header lines of the final answer, after its status line.
HttpHeaders ParseRawHeaders(std::string_view raw) {
  HttpHeaders headers;
  bool first = true;
  while (!raw.empty()) {
    const auto end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (first) {
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(Trim(line.substr(colon + 1))));
  }
  return headers;
}

// "scheme://host:port" of a URL, lower-cased, with the scheme's default port filled in: two
// URLs with the same origin name the same server. Empty when the URL cannot be read.
std::wstring Origin(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return {};
  std::wstring origin(parts.lpszScheme, parts.dwSchemeLength);
  origin += L"://";
  origin.append(parts.lpszHostName, parts.dwHostNameLength);
  origin += L":" + std::to_wstring(parts.nPort);
  for (wchar_t& c : origin) c = static_cast<wchar_t>(::towlower(c));
  return origin;
}

// The absolute URL a redirect's Location names, read against the URL it came from: an absolute
// URL, "//host/path", "/path", "?query" or a path relative to the current folder.
std::string ResolveLocation(const std::string& from, const std::string& location) {
  const auto scheme_end = from.find("://");
  const auto authority_end = from.find_first_of("/?#", scheme_end + 3);
  const std::string origin = from.substr(0, authority_end);
  const std::string path_and_query =
      authority_end == std::string::npos ? "/" : from.substr(authority_end);
  const std::string path = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  if (location.find("://") != std::string::npos &&
      location.find("://") < location.find_first_of("/?#")) {
    return location;
  }
  if (location.starts_with("//")) return from.substr(0, scheme_end + 1) + location;
  if (location.starts_with("/")) return origin + location;
  if (location.starts_with("?")) return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Catches a redirect's answer on its way to the caller's sink: the head of a followed redirect
// and its body stay here, as does a proxy's refusal; every other answer goes on to the sink.
class RedirectCatcher final : public HttpBodySink {
 public:
  explicit RedirectCatcher(HttpBodySink& sink) : sink_(sink) {}
  Result<> OnHead(const HttpHead& head) override {
    const bool redirect = head.status == 301 || head.status == 302 || head.status == 303 ||
                          head.status == 307 || head.status == 308;
    if (const std::string* to = FindHeader(head.headers, "Location"); redirect && to != nullptr) {
      location = *to;
      return {};
    }
    if (head.status == 407) {
      proxy_refused = true;
      return {};
    }
    return sink_.OnHead(head);
  }
  Result<bool> OnBody(std::string_view bytes) override {
    if (location || proxy_refused) return false;
    return sink_.OnBody(bytes);
  }
  std::optional<std::string> location;  // set when the answer was a redirect to follow
  bool proxy_refused = false;  // a proxy wants credentials that could not be given

 private:
  HttpBodySink& sink_;
};

// The user's proxy settings (Internet Options), used when WinHTTP cannot apply them itself.
struct IeProxy {
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;
  std::wstring bypass;
};

IeProxy ReadIeProxy() {
  IeProxy out;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return out;
  out.auto_detect = ie.fAutoDetect != FALSE;
  if (ie.lpszAutoConfigUrl != nullptr) out.auto_config_url = ie.lpszAutoConfigUrl;
  if (ie.lpszProxy != nullptr) out.proxy = ie.lpszProxy;
  if (ie.lpszProxyBypass != nullptr) out.bypass = ie.lpszProxyBypass;
  for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass}) {
    if (s != nullptr) ::GlobalFree(s);
  }
  return out;
}

// One request, shared by the caller's thread, the worker thread that drives it, and WinHTTP's
// callback. WinHTTP runs asynchronously: the worker starts one call at a time and waits until
// the callback says it completed, or until the caller left. The caller hands over the body
// piece by piece and takes the answer's head and body piece by piece, so it can leave at once
// when its stop token is triggered or the time limit passes: it marks the exchange abandoned
// and wakes the worker. Only the worker ever touches the handles: it closes the request handle
// itself, so no handle is closed while another thread is about to use it (a closed handle's
// value is soon given to a new handle); and it keeps the exchange, with the buffers WinHTTP
// may still be filling, until WinHTTP has said that the handle is gone.
struct Exchange {
  std::mutex mu;
  std::condition_variable_any cv;
  HINTERNET connection = nullptr;  // the worker's
  HINTERNET request = nullptr;     // the worker's
  bool abandoned = false;  // the caller left; the worker stops at its next step

  // From the callback: the completion of the worker's call under way.
  bool call_done = false;
  DWORD call_error = 0;  // 0 when the call succeeded
  DWORD call_bytes = 0;  // what it wrote, read, or found available
  bool handle_gone = false;  // no callback follows
  // What WinHTTP reads from or writes into while a call is under way.
  std::string write_buffer;
  std::string read_buffer;

  // Caller to worker: the next piece of the request body.
  std::string piece_out;
  bool piece_out_ready = false;
  // Worker to caller.
  std::uint64_t moved = 0;  // counts body pieces written and read, so a stall can be told
  bool failed = false;
  DWORD error = 0;
  bool head_ready = false;
  HttpHead head;
  std::string piece_in;
  bool piece_in_ready = false;
  bool body_done = false;
};

// WinHTTP's word on a request: the call under way completed or failed, or the handle is gone.
// Called on a thread of WinHTTP's, or on the worker inside the call it starts.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (x == nullptr) return;
  std::lock_guard lock(x->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      x->call_bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->call_bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x->call_error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (x->call_error == 0) x->call_error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      x->handle_gone = true;
      x->cv.notify_all();
      return;
    default:
      return;
  }
  x->call_done = true;
  x->cv.notify_all();
}

// The WinHTTP session and how proxies are chosen; shared with the workers of requests.
struct Session {
  UniqueInternet handle;  // asynchronous
  bool manual_proxy = false;  // WinHTTP cannot apply the user's settings itself
  IeProxy ie_proxy;
  UniqueInternet lookup;  // with manual_proxy: a synchronous session for proxy scripts
};

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(std::chrono::milliseconds limit, std::chrono::milliseconds stall, HttpStepHook hook)
      : limit_(limit), stall_(stall), session_(std::make_shared<Session>()),
        hook_(std::make_shared<const HttpStepHook>(std::move(hook))) {
    // Windows 8.1 and later apply the user's proxy settings, automatic detection included.
    session_->handle.reset(::WinHttpOpen(L"crv-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                         WINHTTP_FLAG_ASYNC));
    if (!session_->handle) {
      // Older systems: read the user's settings and apply them to each request.
      session_->handle.reset(::WinHttpOpen(L"crv-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                           WINHTTP_FLAG_ASYNC));
      session_->ie_proxy = ReadIeProxy();
      session_->manual_proxy = true;
      session_->lookup.reset(::WinHttpOpen(L"crv-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    open_error_ = session_->handle ? 0 : ::GetLastError();
  }

  // Redirects are followed here rather than by WinHTTP, which would send every header, the
  // bearer token included, wherever a redirect points, and cannot send a body that was written
  // piece by piece again after a 307 or 308. As libcurl does: an Authorization header goes only
  // to the origin (scheme, host and port) of the first request; a 303, and a 301 or 302 after
  // a POST, go on as a GET without body; 307 and 308 repeat the method and body.
  Result<HttpHead> Send(const HttpRequest& req, HttpBodySink& sink, std::stop_token stop) override {
    const std::string what = req.method + " " + req.url;
    if (stop.stop_requested()) return Fail(Error(kCancelled, what + ": cancelled"));
    if (!session_->handle) return Fail(HttpError(what, open_error_));
    // An ordinary request must end by a fixed deadline, redirects included; a bulk transfer's
    // deadline moves on with every piece that moves.
    const bool bulk = req.limit == TimeLimit::kStall;
    const std::chrono::milliseconds window = bulk ? stall_ : limit_;
    const auto deadline = std::chrono::steady_clock::now() + window;
    const std::wstring first_origin = Origin(Widen(req.url));

    HttpRequest hop = req;
    for (int redirects = 0;; ++redirects) {
      RedirectCatcher catcher(sink);
      auto head = SendOne(hop, what, catcher, stop, deadline);
      if (head && catcher.proxy_refused) return Fail(ProxyRefused(what));
      if (!head || !catcher.location) return head;
      if (redirects == kMaxRedirects) return Fail(HttpError(what, ERROR_WINHTTP_REDIRECT_FAILED));
      const std::string next = ResolveLocation(hop.url, *catcher.location);
      if (IsHttps(hop.url) && !IsHttps(next)) return Fail(PlainRedirectRefused(what, next));
      hop.url = next;
      if (head->status == 303 || (hop.method == "POST" && head->status <= 302)) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.body.reset();
      }
      hop.headers.clear();
      const bool same_origin = Origin(Widen(hop.url)) == first_origin;
      for (const auto& h : req.headers) {
        if (same_origin || !base::EqualFoldAscii(h.first, "Authorization")) hop.headers.push_back(h);
      }
    }
  }

 private:
  // One exchange without following redirects. Failures carry `what`, the first request's
  // method and URL.
  Result<HttpHead> SendOne(const HttpRequest& req, const std::string& what, HttpBodySink& sink,
                           std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    const bool bulk = req.limit == TimeLimit::kStall;
    const std::chrono::milliseconds window = bulk ? stall_ : limit_;
    const std::wstring url = Widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
      return Fail(HttpError(what, ::GetLastError()));
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    const std::size_t body_size = req.body ? req.body->size() : 0;
    if (body_size > std::numeric_limits<DWORD>::max()) return Fail(what + ": body too large");

    auto x = std::make_shared<Exchange>();
    x->connection = ::WinHttpConnect(session_->handle.get(), host.c_str(), parts.nPort, 0);
    if (x->connection == nullptr) return Fail(HttpError(what, ::GetLastError()));
    x->request = ::WinHttpOpenRequest(x->connection, Widen(req.method).c_str(), target.c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      secure ? WINHTTP_FLAG_SECURE : 0);
    if (x->request == nullptr) {
      const DWORD err = ::GetLastError();
      ::WinHttpCloseHandle(x->connection);
      return Fail(HttpError(what, err));
    }
    // Every callback of the request names its exchange, which the worker keeps until the
    // last one. Set before any call, so that even a handle closed unused says when it is gone.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x.get());
    ::WinHttpSetOption(x->request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (::WinHttpSetStatusCallback(x->request, OnStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD err = ::GetLastError();
      ::WinHttpCloseHandle(x->request);
      ::WinHttpCloseHandle(x->connection);
      return Fail(HttpError(what, err));
    }
    // Each call on its own is also bounded by the window.
    const int window_ms = static_cast<int>(window.count());
    ::WinHttpSetTimeouts(x->request, window_ms, window_ms, window_ms, window_ms);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(x->request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // A proxy that asks who the user is (NTLM or Negotiate, common in company networks) is
    // answered with the user's logon, as a browser on the same PC would.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    ::WinHttpSetOption(x->request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += Widen(k) + L": " + Widen(v) + L"\r\n";
    // From here on the worker owns the handles. It holds the session, the hook and the
    // exchange, so all three outlive an abandoned request.
    std::thread([session = session_, hook = hook_, x, headers = std::move(headers), url, body_size] {
      Work(*session, *hook, x, headers, url, static_cast<DWORD>(body_size));
    }).detach();

    std::unique_lock lock(x->mu);
    // Waits for `ready`; false when the exchange failed, was stopped or ran out of time.
    auto wait = [&](auto ready) {
      for (;;) {
        const std::uint64_t seen = x->moved;
        x->cv.wait_until(lock, stop, deadline,
                         [&] { return x->failed || ready() || x->moved != seen; });
        if (x->failed) return false;
        const bool progressed = ready() || x->moved != seen;
        if (progressed && bulk) deadline = std::chrono::steady_clock::now() + window;
        if (ready()) return true;
        if (!progressed) return false;
      }
    };
    // The caller's way out before the end: abandon the exchange and say why.
    auto leave = [&]() -> Error {
      Abandon(*x);
      if (x->failed) return HttpError(what, x->error);
      if (stop.stop_requested()) return Error(kCancelled, what + ": cancelled");
      if (bulk) {
        return Error(kSystem, what + ": stalled: no data moved for " + base::FormatDuration(stall_),
                     static_cast<long>(ERROR_WINHTTP_TIMEOUT));
      }
      return HttpError(what, ERROR_WINHTTP_TIMEOUT);
    };

    for (std::size_t at = 0; at < body_size; at += kBufferSize) {
      if (!wait([&] { return !x->piece_out_ready; })) return Fail(leave());
      x->piece_out.assign(req.body->substr(at, kBufferSize));
      x->piece_out_ready = true;
      x->cv.notify_all();
    }
    if (!wait([&] { return x->head_ready; })) return Fail(leave());
    HttpHead head = x->head;
    lock.unlock();
    if (auto r = sink.OnHead(head); !r) {
      lock.lock();
      Abandon(*x);
      return Fail(r.error());
    }
    lock.lock();
    while (true) {
      if (!wait([&] { return x->piece_in_ready || x->body_done; })) return Fail(leave());
      if (!x->piece_in_ready) break;
      std::string piece = std::move(x->piece_in);
      x->piece_in.clear();
      x->piece_in_ready = false;
      x->cv.notify_all();
      lock.unlock();
      auto go_on = sink.OnBody(piece);
      lock.lock();
      if (!go_on || !*go_on) {
        Abandon(*x);
        if (!go_on) return Fail(go_on.error());
        break;
      }
    }
    return head;
  }

  // Marks the exchange abandoned and wakes the worker, which stops at once: it closes the
  // request handle, which ends a call under way.
  static void Abandon(Exchange& x) CRV_REQUIRES(x.mu) {
    x.abandoned = true;
    x.cv.notify_all();
  }

  // The worker: every WinHTTP call of one request, each started and waited for in turn, then
  // the closing of its handles. Holds the exchange until WinHTTP is done with it.
  static void Work(Session& session, const HttpStepHook& hook, const std::shared_ptr<Exchange>& shared,
                   const std::wstring& headers, const std::wstring& url, DWORD body_size) {
    Exchange& x = *shared;
    // Says why the request failed, unless the caller left already.
    auto fail = [&](DWORD err) {  // with x.mu held
      if (x.abandoned) return;
      x.failed = true;
      x.error = err;
      x.cv.notify_all();
    };
    // Starts one call and waits until it completed; false when it failed or the caller left
    // (a call still under way then ends when the handle is closed below).
    auto call = [&](std::string_view step, auto&& start) -> bool {
      if (hook) hook(step);
      {
        std::lock_guard lock(x.mu);
        if (x.abandoned) return false;
        x.call_done = false;
        x.call_error = 0;
        x.call_bytes = 0;
      }
      if (!start()) {
        const DWORD err = ::GetLastError();
        std::lock_guard lock(x.mu);
        fail(err);
        return false;
      }
      std::unique_lock lock(x.mu);
      x.cv.wait(lock, [&] { return x.call_done || x.abandoned; });
      if (x.abandoned) return false;
      if (x.call_error != 0) {
        fail(x.call_error);
        return false;
      }
      return true;
    };
    // Waits until the caller took what was handed over, or left.
    auto handed = [&](auto taken) {
      std::unique_lock lock(x.mu);
      x.cv.notify_all();
      x.cv.wait(lock, [&] { return x.abandoned || taken(); });
      return !x.abandoned;
    };
    auto send = [&] {
      return call("send", [&] {
        return ::WinHttpSendRequest(
            x.request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, body_size,
            reinterpret_cast<DWORD_PTR>(&x));
      });
    };

    if (session.manual_proxy) ApplyIeProxy(session, x.request, url);
    bool ok = send();
    for (DWORD sent = 0; ok && sent < body_size;) {
      {
        std::unique_lock lock(x.mu);
        x.cv.wait(lock, [&] { return x.abandoned || x.piece_out_ready; });
        if (x.abandoned) break;
        x.write_buffer.swap(x.piece_out);
        x.piece_out_ready = false;
        x.cv.notify_all();
      }
      ok = call("write", [&] {
        return ::WinHttpWriteData(x.request, x.write_buffer.data(),
                                  static_cast<DWORD>(x.write_buffer.size()), nullptr);
      });
      sent += static_cast<DWORD>(x.write_buffer.size());
      if (ok) {
        std::lock_guard lock(x.mu);
        ++x.moved;
        x.cv.notify_all();
      }
    }
    ok = ok && call("receive", [&] { return ::WinHttpReceiveResponse(x.request, nullptr); });
    HttpHead head;
    auto read_head = [&] {
      if (ReadHead(x.request, head)) return true;
      const DWORD err = ::GetLastError();
      std::lock_guard lock(x.mu);
      fail(err);
      return false;
    };
    ok = ok && read_head();
    // A proxy that still asks for credentials after the logon was offered: once more with the
    // user's logon named outright, where the request has no body to send again.
    if (ok && head.status == 407 && body_size == 0 && OfferLogon(x.request)) {
      ok = send() && call("receive", [&] { return ::WinHttpReceiveResponse(x.request, nullptr); }) &&
           read_head();
    }
    if (ok) {
      std::lock_guard lock(x.mu);
      x.head = std::move(head);
      x.head_ready = true;
      x.cv.notify_all();
    }
    while (ok) {
      // Asking what has arrived first keeps each read from waiting for a full buffer, so a
      // slow answer is handed on piece by piece.
      if (!call("available", [&] { return ::WinHttpQueryDataAvailable(x.request, nullptr); })) break;
      const DWORD ready = x.call_bytes;
      if (ready == 0) break;
      x.read_buffer.resize(std::min(ready, kBufferSize));
      if (!call("read", [&] {
            return ::WinHttpReadData(x.request, x.read_buffer.data(),
                                     static_cast<DWORD>(x.read_buffer.size()), nullptr);
          })) {
        break;
      }
      const DWORD got = x.call_bytes;
      if (got == 0) break;
      {
        std::lock_guard lock(x.mu);
        x.piece_in.assign(x.read_buffer.data(), got);
        x.piece_in_ready = true;
        ++x.moved;
      }
      if (!handed([&] { return !x.piece_in_ready; })) break;
    }
    {
      std::lock_guard lock(x.mu);
      if (ok && !x.failed) x.body_done = true;
      x.cv.notify_all();
    }
    // Closing the request handle ends a call still under way; WinHTTP says when it is done with
    // the handle, and only then may the exchange and its buffers go. Should that word never
    // come, the exchange is kept for good rather than freed under WinHTTP.
    ::WinHttpCloseHandle(x.request);
    {
      std::unique_lock lock(x.mu);
      if (!x.cv.wait_for(lock, std::chrono::minutes(1), [&] { return x.handle_gone; })) {
        new std::shared_ptr<Exchange>(shared);  // NOLINT: kept on purpose
      }
    }
    ::WinHttpCloseHandle(x.connection);
    if (hook) hook("closed");
  }

  // Names the user's logon for a proxy that asked for NTLM or Negotiate; false when it asked
  // for something else (a name and password of its own), which the agent cannot give.
  static bool OfferLogon(HINTERNET request) {
    DWORD supported = 0, first = 0, target = 0;
    if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
    if (target != WINHTTP_AUTH_TARGET_PROXY) return false;
    for (DWORD scheme : {DWORD{WINHTTP_AUTH_SCHEME_NEGOTIATE}, DWORD{WINHTTP_AUTH_SCHEME_NTLM}}) {
      if ((supported & scheme) != 0) {
        return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr,
                                       nullptr, nullptr) != FALSE;
      }
    }
    return false;
  }

  // The status and headers of the answer whose head has arrived; no call of the network.
  static bool ReadHead(HINTERNET request, HttpHead& head) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    head.status = static_cast<int>(status);
    DWORD bytes = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    raw.resize(bytes / sizeof(wchar_t));
    head.headers = ParseRawHeaders(Narrow(raw));
    return true;
  }

  // Applies the user's proxy settings to one request: a proxy script or automatic detection
  // first, then a fixed proxy; without either, the request goes direct.
  static void ApplyIeProxy(Session& session, HINTERNET request, const std::wstring& url) {
    const IeProxy& ie = session.ie_proxy;
    if (ie.auto_detect || !ie.auto_config_url.empty()) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (!ie.auto_config_url.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ie.auto_config_url.c_str();
      } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      if (::WinHttpGetProxyForUrl(session.lookup.get(), url.c_str(), &options, &info)) {
        ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
        return;
      }
    }
    if (!ie.proxy.empty()) {
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = const_cast<wchar_t*>(ie.proxy.c_str());
      info.lpszProxyBypass = ie.bypass.empty() ? nullptr : const_cast<wchar_t*>(ie.bypass.c_str());
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
  }

  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds stall_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<const HttpStepHook> hook_;
  DWORD open_error_ = 0;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds time_limit,
                                          std::chrono::milliseconds stall_limit,
                                          HttpStepHook hook) {
  return std::make_unique<WinHttpClient>(time_limit, stall_limit, std::move(hook));
}

}  // namespace crv::platform
