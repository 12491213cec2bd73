#include "wrenbox_server/http2_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "http2_loop.h"

namespace wrenbox_server {

using wrenbox_core::UniqueFd;

wrenbox_core::Result<std::unique_ptr<Http2Server>> Http2Server::start(std::shared_ptr<Wrenbox> service,
                                                                        UniqueFd listening, Limits limits) {
  auto failure = [] {
    return wrenbox_core::fail(wrenbox_core::Error(wrenbox_core::errno_text(errno)).context("transport error"));
  };
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll.valid() || !stop.valid() || !wake.valid()) return failure();
  auto loop = std::make_unique<Loop>(std::move(service), std::move(listening), std::move(epoll), std::move(stop),
                                     std::make_shared<http2::Completions>(std::move(wake)), limits);
  if (!loop->set_up()) return failure();
  auto server = std::unique_ptr<Http2Server>(new Http2Server(std::move(loop)));
  server->thread_ = std::thread([loop = server->loop_.get()] { loop->run(); });
  return server;
}

Http2Server::Http2Server(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Http2Server::~Http2Server() { stop(); }

void Http2Server::stop() {
  if (!thread_.joinable()) return;
  loop_->request_stop();
  thread_.join();
}

Http2Server::ReplyCounts Http2Server::reply_counts() const { return loop_->reply_counts(); }

}  // namespace wrenbox_server
