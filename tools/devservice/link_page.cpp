/*
 * Renders the linking form and turns its submission into a linked device. Show and Submit both
 * draw the page through Form, which lists the store's accounts afresh each time. Submit checks the
 * fields, then hands over to ApproveLinkCode, which moves the code through the registry's claim
 * and finish steps around the creation of the device.
 */
#include "link_page.h"

#include "encoding.h"

namespace crv::devservice {

// Quotes are escaped as well as angle brackets because Form also puts text inside quoted
// attributes: a"b becomes a&quot;b and cannot end the value early.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::expected<Device, ApiError> ApproveLinkCode(Store& store, LinkRegistry& links,
                                                std::string_view code, std::int64_t account_id) {
  // The account is looked up before the code is claimed, so a wrong account id leaves the code
  // pending.
  auto account = store.FindAccount(account_id);
  if (!account) return std::unexpected(ApiError{404, "account not found"});
  auto claimed = links.Claim(code);
  if (!claimed) return std::unexpected(claimed.error());
  std::string name = claimed->device_name.empty() ? "unnamed device" : claimed->device_name;
  auto device = store.CreateDevice(account_id, name, claimed->token_hash);
  if (!device) {
    // The claim must be undone here, or the code would stay reserved and a second attempt would
    // get 409 instead of another chance.
    links.Release(code);
    return std::unexpected(device.error());
  }
  links.Finish(code, device->id, account->name);
  return device;
}

// The code and message are taken as plain text and escaped here, so callers must not escape them
// first. An empty message leaves out its paragraph; the error flag only picks the style.
std::string LinkPage::Form(std::string_view code, std::string_view message, bool error) const {
  std::string options;
  for (const auto& a : store_.Accounts()) {
    options += "<option value=\"" + std::to_string(a.id) + "\">" + HtmlEscape(a.name) +
               "</option>";
  }
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Link a device</title>"
      "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto}"
      "input,select,button{font-size:1.2em;margin:.3em 0}"
      ".error{color:#b00}.ok{color:#070}</style></head><body>"
      "<h1>Link a device</h1>";
  if (!message.empty()) {
    html += std::string("<p class=\"") + (error ? "error" : "ok") + "\">" +
            HtmlEscape(message) + "</p>";
  }
  // No options means no accounts, and then the form is left out, since there would be nothing to
  // choose.
  if (options.empty()) {
    html += "<p class=\"error\">There are no accounts yet.</p>";
  } else {
    html += "<form method=\"post\" action=\"/link\">"
            "<p><label>Signed in as<br><select name=\"account\">" + options +
            "</select></label></p>"
            "<p><label>Code shown by the agent<br><input name=\"code\" autofocus "
            "autocomplete=\"off\" value=\"" + HtmlEscape(code) + "\"></label></p>"
            "<p><button type=\"submit\">Link</button></p></form>";
  }
  html += "</body></html>";
  return html;
}

Response LinkPage::Show(const Request& req) const {
  auto query = ParseQuery(req.query);
  return HtmlResponse(200, Form(query["code"], "", false));
}

Response LinkPage::Submit(BodyReader& body) {
  auto text = body.ReadAll(64 * 1024);
  if (!text) return HtmlResponse(413, Form("", "The form was too large.", true));
  auto form = ParseQuery(*text);
  std::string code = form["code"];
  auto account_id = ParseInt64(form["account"]);
  if (code.empty()) return HtmlResponse(400, Form("", "Please type the code.", true));
  // From this check on, errors pass the typed code back into the form, so the person can correct
  // the entry without typing it again.
  if (!account_id) return HtmlResponse(400, Form(code, "Please choose an account.", true));
  auto device = ApproveLinkCode(store_, links_, code, *account_id);
  if (!device) {
    std::string message;
    switch (device.error().status) {
      case 404: message = "That code is not known. Check it and try again."; break;
      case 410: message = "That code has expired. Ask the agent for a new one."; break;
      case 409: message = "That code was already used."; break;
      // Other failures, such as one from creating the device, show their own detail text.
      default: message = device.error().detail;
    }
    return HtmlResponse(device.error().status, Form(code, message, true));
  }
  // The account is fetched again only for its name, with a neutral phrase in case it can no longer
  // be found.
  auto account = store_.FindAccount(*account_id);
  return HtmlResponse(200, Form("", "Linked \"" + device->name + "\" to " +
                                        (account ? account->name : std::string("the account")) +
                                        ". You can close this page.",
                                false));
}

}  // namespace crv::devservice
