// An in-memory ResponseWriter for tests of handlers and middleware: it follows the server's
// commit rules (status 200 until set, the first committed status stands, size -1 before any
// write, headers frozen at commit, a declared Content-Length refuses writes beyond it, no body for
// 1xx/204/304) and records what a client would have received. Not thread-safe (one request).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/web/router/response_writer.h"

namespace svc::router {

class ResponseRecorder : public ResponseWriter {
 public:
  http::fields& Header() override;
  void WriteHeader(int status) override;
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::int64_t Size() const override { return size_; }
  [[nodiscard]] bool Written() const override { return committed_; }
  net::awaitable<void> WriteHeaderNow() override;
  net::awaitable<bool> Write(std::string_view data) override;
  net::awaitable<bool> Flush() override;
  void AddTrailer(std::string name, std::string value) override;
  void OnClientGone(std::function<void()> callback) override { client_gone_ = std::move(callback); }
  void Abandon() override { abandoned_ = true; }
  [[nodiscard]] bool Abandoned() const override { return abandoned_; }

  // The headers as committed (the live ones before commit).
  [[nodiscard]] const http::fields& SentHeader() const { return committed_ ? sent_ : header_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  [[nodiscard]] int Flushes() const { return flushes_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Trailers() const {
    return trailers_;
  }
  // From now on every Write and Flush is refused, as when the client went away.
  void FailWrites() { fail_ = true; }
  // Runs the callback registered with OnClientGone (once), as when the client closed.
  void CloseClient() {
    if (auto callback = std::exchange(client_gone_, nullptr)) callback();
  }

 private:
  void Commit();
  [[nodiscard]] bool BodyAllowed() const;

  http::fields header_;
  http::fields sent_;
  int status_ = 200;
  std::int64_t size_ = -1;
  bool committed_ = false;
  bool fail_ = false;
  bool abandoned_ = false;
  std::function<void()> client_gone_;
  std::optional<std::uint64_t> declared_length_;
  std::string body_;
  int flushes_ = 0;
  std::vector<std::pair<std::string, std::string>> trailers_;
};

}  // namespace svc::router
