// The endpoints that show the user files on this PC: what the trash holds, a trash day's
// folder and a DCS folder's Liveries folder in the file manager, and emptying the trash. The
// folders opened are always ones the agent found itself; a request only names which.

#include "ui/guards.h"
#include "ui/server.h"

namespace crv::ui {
namespace {

// The text member `key` of a JSON object body, or nullopt when the body is not such an object
// or the member is missing, not text or empty.
std::optional<std::string> TextMember(const HttpRequest& req, std::string_view key) {
  auto body = decodeBody(req);
  if (!body || !body->is_object()) return std::nullopt;
  std::string value;
  if (!base::JsonObjectReader(*body, "body").String(key, value) || value.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void Server::trash(const HttpRequest&, HttpResponse& res) { writeJSON(res, E.TrashContents().ToJson()); }

void Server::trashOpen(const HttpRequest& req, HttpResponse& res) {
  const auto day = TextMember(req, "day");
  if (!day) return httpError(res, 400, "bad request: need day");
  auto folder = E.TrashDayFolder(*day);
  if (!folder) return httpError(res, 400, folder.error().text());
  if (auto r = OpenFolder(*folder); !r) return httpError(res, 500, r.error().text());
  ok(res);
}

void Server::trashEmpty(const HttpRequest&, HttpResponse& res) {
  if (auto r = E.EmptyTrash(); !r) return httpError(res, 500, r.error().text());
  ok(res);
}

void Server::fullSpeed(const HttpRequest&, HttpResponse& res) {
  E.FullSpeedWhilePlaying();
  ok(res);
}

void Server::rootOpen(const HttpRequest& req, HttpResponse& res) {
  const auto path = TextMember(req, "path");
  if (!path) return httpError(res, 400, "bad request: need path");
  auto folder = E.LiveriesFolder(*path);
  if (!folder) {
    return httpError(res, folder.error().Is(sync::kNotADcsFolder) ? 400 : 500,
                     folder.error().text());
  }
  if (auto r = OpenFolder(*folder); !r) return httpError(res, 500, r.error().text());
  ok(res);
}

}  // namespace crv::ui
