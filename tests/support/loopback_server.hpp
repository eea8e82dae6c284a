#pragma once
// An engine served on 127.0.0.1 at a free port by a thread of its own, for the tests that drive
// routes over HTTP; stopped when the object goes, requests in flight given a second to end.
#include <cstdint>
#include <memory>
#include <thread>

#include "base/http/http.hpp"

namespace quillon_test {

class LoopbackServer {
 public:
  LoopbackServer(base::http::Engine& engine, base::http::ServerOptions options)
      : server_(std::make_unique<base::http::Server>(engine, options)) {
    server_->Listen("127.0.0.1:0");
    serving_ = std::thread([srv = server_.get()] { srv->Serve(); });
  }
  ~LoopbackServer() {
    server_->Stop(1);
    serving_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return server_->Port(); }

 private:
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
};

}  // namespace quillon_test
