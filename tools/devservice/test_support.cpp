/*
 * Gives tests temporary folders, whole-file reads and writes, a blocking HTTP/1.1 client and a
 * fixture that runs the service inside the test process. The fixture's calls go through Fetch over
 * a loopback connection, so they pass the service's real HTTP handling. Admin and the helpers
 * built on it report any status but 200 as a test failure, while AdminRaw and Agent leave the
 * status to the test. SetUp must have started the service before any call, because port() asks it.
 */
#include "test_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>
#include <limits>

#include "encoding.h"

namespace crv::devservice::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

// The random suffix keeps tests that run at the same time out of each other's folders.
TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("crv-devservice-test-" + RandomHex(8));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form ignores a failed removal; an exception leaving a destructor would end the
  // whole test program.
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string HttpResult::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Json HttpResult::JsonBody() const {
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Network errors are not thrown. A failed connect or write leaves status 0; a connection cut after
// the header still gives the status, the headers and the part of the body that came, with
// `complete` false.
HttpResult Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body, const Headers& headers) {
  HttpResult result;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return result;

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, "devservice-test");
  // set() replaces, so a caller can override the host and user agent from above, and a name given
  // twice keeps its last value.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Adds Content-Length. A POST or PUT without a body needs it too, as length 0, to tell the
  // server that nothing follows.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return result;

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // not none: see http_server.cpp
  // An answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for one.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser, ec);
  const auto& res = parser.get();
  if (parser.is_header_done()) {
    result.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      std::string name(field.name_string());
      // Header() looks names up in lower case. The cast to unsigned char is needed because tolower
      // is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      result.headers[name] = std::string(field.value());
    }
    result.body = res.body();
  }
  result.complete = !ec && parser.is_done();
  return result;
}

void ServiceTest::SetUp() {
  ServiceOptions options;
  options.data_dir = data_.path();
  auto started = Service::Start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  service_ = std::move(*started);
}

// Ends the service while its folder still exists; data_ removes the folder only when the fixture
// itself is destroyed.
void ServiceTest::TearDown() { service_.reset(); }

HttpResult ServiceTest::AdminRaw(const std::string& method, const std::string& path,
                                 const Json& body) {
  Headers headers;
  std::string text;
  // Null means no body and no content type, whereas an empty object is sent as `{}`.
  if (!body.is_null()) {
    text = body.dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  return Fetch(port(), method, path, text, headers);
}

Json ServiceTest::Admin(const std::string& method, const std::string& path, const Json& body) {
  HttpResult r = AdminRaw(method, path, body);
  // EXPECT records the failure and lets the test go on, so the caller may get an error answer or
  // null back.
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  return r.JsonBody();
}

HttpResult ServiceTest::Agent(const std::string& method, const std::string& path,
                              const std::string& token, const Json& body, Headers headers) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  std::string text;
  if (!body.is_null()) {
    text = body.dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  return Fetch(port(), method, path, text, headers);
}

std::int64_t ServiceTest::CreateAccount(const std::string& name) {
  return Admin("POST", "/admin/accounts", {{"name", name}})["id"].get<std::int64_t>();
}

std::int64_t ServiceTest::CreatePool(const std::string& name) {
  return Admin("POST", "/admin/pools", {{"name", name}})["id"].get<std::int64_t>();
}

void ServiceTest::AddMember(std::int64_t pool, std::int64_t account, const std::string& role) {
  Admin("POST", "/admin/pools/" + std::to_string(pool) + "/members",
        {{"account_id", account}, {"role", role}});
}

std::string ServiceTest::NewDevice(std::int64_t account) {
  return Admin("POST", "/admin/devices", {{"account_id", account}})["token"].get<std::string>();
}

Json ServiceTest::Publish(std::int64_t pool, std::int64_t account, const std::string& aircraft,
                          const std::string& name,
                          const std::map<std::string, std::string>& files) {
  Json list = Json::array();
  for (const auto& [path, content] : files) list.push_back({{"path", path}, {"text", content}});
  return Admin("POST", "/admin/liveries/publish",
               {{"pool_id", pool},
                {"account_id", account},
                {"aircraft_folder", aircraft},
                {"livery_name", name},
                {"files", list}});
}

}  // namespace crv::devservice::testing
