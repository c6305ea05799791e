// The page a person opens at the link address to tie a device to an account: they choose
// who they are (this service has no passwords) and type the code the device shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http_types.h"
#include "links.h"
#include "store.h"

namespace crv::devservice {

// Approves a pending code for an account: creates the device with the code's token hash and
// marks the code linked.
std::expected<Device, ApiError> ApproveLinkCode(Store& store, LinkRegistry& links,
                                                std::string_view code, std::int64_t account_id);

class LinkPage {
 public:
  LinkPage(Store& store, LinkRegistry& links) : store_(store), links_(links) {}

  // GET: the form; "?code=" fills in the code.
  Response Show(const Request& req) const;
  // POST of the form (application/x-www-form-urlencoded: code, account).
  Response Submit(BodyReader& body);

 private:
  std::string Form(std::string_view code, std::string_view message, bool error) const;

  Store& store_;
  LinkRegistry& links_;
};

std::string HtmlEscape(std::string_view text);

}  // namespace crv::devservice
