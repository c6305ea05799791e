/*
 * Wraps handlers in checks and shapes their answers. hostCheck and guard each return a handler
 * that either answers the refusal itself or calls the wrapped one, so they can be nested. Handlers
 * inside answer through writeJSON, ok or httpError, and decodeBody reads under the limit that
 * guard has set.
 */
#include "ui/guards.h"

#include "base/unicode.h"

namespace crv::ui {

HttpHandler hostCheck(int port, HttpHandler next) {
  const std::string p = std::to_string(port);
  // The port is part of the match: with port 8080, "localhost:8080" passes and a bare "localhost"
  // does not.
  const std::string allowed[] = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
  return [allowed, next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    const std::string* host = req.Header("Host");
    const std::string lower = host ? base::LowerAscii(*host) : std::string();
    for (const std::string& a : allowed) {
      if (lower == a) {
        res.Set("X-Content-Type-Options", "nosniff");
        next(req, res);
        return;
      }
    }
    httpError(res, 403, "forbidden host");
  };
}

HttpHandler guard(HttpHandler next) {
  return [next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") {
      res.Set("Allow", "POST");
      httpError(res, 405, "POST only");
      return;
    }
    const std::string* xrw = req.Header("X-Requested-With");
    if (xrw == nullptr || *xrw != "crv-agent") {
      httpError(res, 403, "forbidden");
      return;
    }
    if (const std::string* origin = req.Header("Origin"); origin != nullptr && !origin->empty()) {
      const bool loopback = origin->starts_with("http://127.0.0.1:") ||
                            origin->starts_with("http://localhost:") ||
                            origin->starts_with("http://[::1]:");
      if (!loopback) {
        httpError(res, 403, "forbidden");
        return;
      }
    }
    // Must come before next, since the handler reads the body during that call.
    req.LimitBody(kGuardedBodyLimit);
    next(req, res);
  };
}

base::JsonWriter jsonWriter() { return base::JsonWriter(-1, base::JsonEscape::kHtmlSafe); }

void writeJSON(HttpResponse& res, base::JsonWriter out) {
  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-store");
  // Take empties the writer, which is why it is passed by value and moved in.
  res.body = out.Take();
  res.body.push_back('\n');
}

void writeJSON(HttpResponse& res, const base::Json& value) {
  base::JsonWriter out = jsonWriter();
  out.Value(value);
  writeJSON(res, std::move(out));
}

void ok(HttpResponse& res) { writeJSON(res, base::Json::object({{"ok", true}})); }

void httpError(HttpResponse& res, int status, const std::string& message) {
  WritePlain(res, status, message);
}

Result<base::Json> decodeBody(const HttpRequest& req) {
  auto body = req.Body();
  if (!body) return Fail(body.error());
  return base::ParseJson(*body);
}

}  // namespace crv::ui
