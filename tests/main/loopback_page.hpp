// A stand-in for an older service's own page on loopback, for the tests of
// the main web view's navigation to it.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace kestrune::test {

class LoopbackPage {
 public:
  LoopbackPage() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><p>service</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackPage() {
    server_.stop();
    serving_.join();
  }
  LoopbackPage(const LoopbackPage&) = delete;
  LoopbackPage& operator=(const LoopbackPage&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread serving_;
};

}  // namespace kestrune::test
