#pragma once

// A plain HTTP client for tests that must send exactly the bytes they mean (foreign Host
// headers, odd methods, huge bodies) to a server on loopback.

#include <map>
#include <string>

namespace crv::testing {

struct RawResponse {
  int status = 0;  // 0 when no answer arrived
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// Connects to 127.0.0.1:port, writes `request` as given, and reads one answer.
RawResponse SendRaw(int port, const std::string& request);

// A request with the usual framing: method, path, a Host of 127.0.0.1:port unless `headers`
// has one, the extra header lines (each "Name: value\r\n"), and the body with its length.
RawResponse Send(int port, const std::string& method, const std::string& path,
                 const std::string& headers = "", const std::string& body = "");

}  // namespace crv::testing
