#include "service/web/middleware/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

namespace svc::middleware {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

constexpr int kWindowBits = 15 + 16;  // 32 KiB window, gzip wrapping
constexpr int kMemoryLevel = 8;
constexpr std::size_t kOutputStep = 4096;
constexpr std::size_t kPoolSize = 8;  // idle compressors kept per thread

struct DeflateStreamDeleter {
  void operator()(z_stream* stream) const {
    deflateEnd(stream);
    delete stream;
  }
};
using DeflateStream = std::unique_ptr<z_stream, DeflateStreamDeleter>;

// Compressors cost a few hundred KiB each to set up: finished ones are reset and kept for the
// next answer on the same thread (a coroutine may end on another thread than it began; the
// stream then simply joins that thread's pool).
class DeflatePool {
 public:
  static DeflateStream Acquire() {
    auto& pool = Pool();
    if (!pool.empty()) {
      DeflateStream stream = std::move(pool.back());
      pool.pop_back();
      return stream;
    }
    DeflateStream stream(new z_stream{});
    if (deflateInit2(stream.get(), Z_BEST_COMPRESSION, Z_DEFLATED, kWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      // deflateEnd on a stream that failed to initialise is harmless.
      throw std::bad_alloc();
    }
    return stream;
  }
  static void Release(DeflateStream stream) {
    auto& pool = Pool();
    if (pool.size() < kPoolSize && deflateReset(stream.get()) == Z_OK) {
      pool.push_back(std::move(stream));
    }
  }

 private:
  static std::vector<DeflateStream>& Pool() {
    thread_local std::vector<DeflateStream> pool;
    return pool;
  }
};

class GzipWriter final : public router::ResponseWriter {
 public:
  explicit GzipWriter(router::ResponseWriter& inner)
      : inner_(inner), stream_(DeflatePool::Acquire()) {}
  ~GzipWriter() override { DeflatePool::Release(std::move(stream_)); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  http::fields& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  [[nodiscard]] int Status() const override { return inner_.Status(); }
  [[nodiscard]] std::int64_t Size() const override { return inner_.Size(); }
  [[nodiscard]] bool Written() const override { return inner_.Written(); }

  net::awaitable<void> WriteHeaderNow() override {
    DropLength();
    co_await inner_.WriteHeaderNow();
  }

  net::awaitable<bool> Write(std::string_view data) override {
    DropLength();
    if (finished_) co_return false;
    Compress(data, Z_NO_FLUSH);
    co_return co_await Emit();
  }

  net::awaitable<bool> Flush() override {
    DropLength();
    bool ok = true;
    if (!finished_) {
      Compress({}, Z_SYNC_FLUSH);
      ok = co_await Emit();
    }
    if (!ok) co_return false;
    ok = co_await inner_.Flush();
    co_return ok;
  }

  void AddTrailer(std::string name, std::string value) override {
    inner_.AddTrailer(std::move(name), std::move(value));
  }
  void OnClientGone(std::function<void()> callback) override {
    inner_.OnClientGone(std::move(callback));
  }
  void Abandon() override { inner_.Abandon(); }
  [[nodiscard]] bool Abandoned() const override { return inner_.Abandoned(); }

  // Ends the gzip stream (its trailer goes to the inner writer); later writes are refused.
  net::awaitable<void> Finish() {
    if (finished_) co_return;
    DropLength();
    Compress({}, Z_FINISH);
    finished_ = true;
    (void)co_await Emit();
  }

  // True once compressed bytes were handed to the inner writer.
  [[nodiscard]] bool Emitted() const { return emitted_; }

 private:
  void DropLength() {
    if (!inner_.Written()) inner_.Header().erase(http::field::content_length);
  }

  // Runs deflate over data with the given flush mode, appending the output to out_.
  void Compress(std::string_view data, int flush) {
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_->avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const std::size_t used = out_.size();
      out_.resize(used + kOutputStep);
      stream_->next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      stream_->avail_out = static_cast<uInt>(kOutputStep);
      int result = deflate(stream_.get(), flush);
      const std::size_t produced =
          kOutputStep - std::min<std::size_t>(stream_->avail_out, kOutputStep);
      out_.resize(used + produced);
      if (result == Z_STREAM_END) break;
      if (result != Z_OK && result != Z_BUF_ERROR) {
        throw std::runtime_error("gzip: deflate failed");
      }
      // Done when the input is used up and deflate did not fill the whole output step.
      if (stream_->avail_in == 0 && stream_->avail_out != 0) break;
    }
  }

  net::awaitable<bool> Emit() {
    if (out_.empty()) co_return true;
    emitted_ = true;
    bool ok = co_await inner_.Write(out_);
    out_.clear();
    co_return ok;
  }

  router::ResponseWriter& inner_;
  DeflateStream stream_;
  std::string out_;
  bool finished_ = false;
  bool emitted_ = false;
};

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

net::awaitable<void> Compress(std::shared_ptr<const std::vector<std::string>> extensions,
                              std::shared_ptr<const std::vector<std::string>> paths,
                              router::Context& c) {
  if (!ShouldCompress(c, *extensions, *paths)) {
    co_await c.Next();
    co_return;
  }
  c.SetHeader("Content-Encoding", "gzip");
  c.SetHeader("Vary", "Accept-Encoding");
  router::ResponseWriter& inner = c.Writer();
  GzipWriter gzip(inner);
  c.SetWriter(gzip);
  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    failure = std::current_exception();
  }
  c.SetWriter(inner);
  if (failure) {
    // An earlier handler answers the failure through the plain writer: unless compressed bytes
    // already went out, that answer must not claim a gzip encoding.
    if (!gzip.Emitted() && !inner.Written()) inner.Header().erase(http::field::content_encoding);
    std::rethrow_exception(failure);
  }
  co_await gzip.Finish();
}

}  // namespace

std::string_view PathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool ShouldCompress(const router::Context& c, const std::vector<std::string>& excluded_extensions,
                    const std::vector<std::string>& excluded_paths) {
  if (c.GetHeader("Accept-Encoding").find("gzip") == std::string_view::npos) return false;
  if (c.GetHeader("Connection").find("Upgrade") != std::string_view::npos) return false;
  if (c.GetHeader("Content-Type").find("text/event-stream") != std::string_view::npos) {
    return false;
  }
  if (Contains(excluded_extensions, PathExtension(c.Path()))) return false;
  for (const std::string& prefix : excluded_paths) {
    if (c.Path().starts_with(prefix)) return false;
  }
  return true;
}

router::Handler GzipMiddleware(const config::GZIP& settings) {
  auto extensions = std::make_shared<const std::vector<std::string>>(
      settings.ExcludedExtentions.value_or(std::vector<std::string>{}));
  auto paths = std::make_shared<const std::vector<std::string>>(
      settings.ExcludedPaths.value_or(std::vector<std::string>{}));
  return [extensions, paths](router::Context& c) { return Compress(extensions, paths, c); };
}

}  // namespace svc::middleware
