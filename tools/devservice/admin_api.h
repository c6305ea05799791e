// The admin interface under "/admin/": JSON in and out, no authentication (loopback only).
// It sets up accounts, pools, members, devices and liveries, approves link codes, shows what
// agents reported and sent, and injects faults into the agent API.
#pragma once

#include "blobs.h"
#include "faults.h"
#include "http_types.h"
#include "links.h"
#include "request_log.h"
#include "router.h"
#include "store.h"
#include "uploads.h"

namespace crv::devservice {

class AdminApi {
 public:
  AdminApi(Store& store, BlobStore& blobs, UploadStore& uploads, LinkRegistry& links,
           FaultInjector& faults, RequestLog& log);

  Response Handle(const Request& req, BodyReader& body);

 private:
  Store& store_;
  BlobStore& blobs_;
  UploadStore& uploads_;
  LinkRegistry& links_;
  FaultInjector& faults_;
  RequestLog& log_;
  Router router_;
};

}  // namespace crv::devservice
