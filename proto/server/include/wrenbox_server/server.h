#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_server/dispatch.h"
#include "wrenbox_server/wrenbox.h"

namespace wrenbox_server {

inline constexpr std::string_view kServiceName = "wrenbox.v1.Wrenbox";
// The router between gRPC and one Wrenbox implementation. It is registered as the
// server's generic service, so it sees every path: the 20 method paths go to their
// operation, every other path gets UNIMPLEMENTED without a message. Request framing rules
// that are ours (the size limit, an empty body, an undecodable message) are checked here
// rather than by gRPC, so the statuses and texts are the system's own.
//
// Thread safety: immutable after construction; gRPC calls it from many threads. The
// implementation is shared: each call in flight holds a reference, so it outlives every
// call even when the server is torn down first.
class WrenboxServer final : public grpc::CallbackGenericService {
 public:
  explicit WrenboxServer(std::shared_ptr<Wrenbox> service);

  // Sets the server options the router depends on: no compression in either direction,
  // no SO_REUSEPORT (a second server must not share the port), and gRPC's own message
  // size limit raised above ours so that our limit answers first.
  static void configure(grpc::ServerBuilder& builder);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<Wrenbox> service_;
};

}  // namespace wrenbox_server
