#include "internal/app/bll/b_task.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/app/bll/b_bulk.h"
#include "internal/app/bll/b_lease.h"
#include "internal/app/bll/b_progress.h"
#include "internal/app/model/entity/node.h"
#include "service/logger/logger.h"
#include "service/store/find.h"
#include "service/store/update.h"

namespace app::bll {
namespace {

namespace format = svc::format;
namespace store = svc::store;
namespace document = svc::document;
namespace logger = svc::logger;

constexpr const char* kCancelled = "更新名称已取消";
// How long the clean-up waits for a lease holder's loop to end and give the lease up.
constexpr std::chrono::seconds kGiveUpWait{1};

// Accepts an optional sign, then one or more ASCII digits (leading zeros allowed), fitting in 64
// bits; the message names the text and the reason otherwise.
std::optional<std::int64_t> ParseInt64(const std::string& text, std::string& err) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool syntax_ok = !digits.empty();
  for (char ch : digits) syntax_ok = syntax_ok && ch >= '0' && ch <= '9';
  if (!syntax_ok) {
    err = "strconv.ParseInt: parsing " + format::Quote(text) + ": invalid syntax";
    return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    err = "strconv.ParseInt: parsing " + format::Quote(text) + ": value out of range";
    return std::nullopt;
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

svc::errors::Result<std::optional<std::string>> MakeSortableName(const std::string& name,
                                                                 int width) {
  std::size_t last_dash = name.rfind('-');
  if (last_dash == std::string::npos) return std::optional<std::string>();  // fewer than two parts
  std::string err;
  std::optional<std::int64_t> number = ParseInt64(name.substr(last_dash + 1), err);
  if (!number) return svc::errors::Plain(err);
  // Everything before the last part keeps its own "-"s (and empty parts) unchanged.
  return std::optional<std::string>(
      name.substr(0, last_dash + 1) +
      format::Sprintf("%0*d", std::clamp(width, kNameWidth, kMaxNameWidth), *number));
}

svc::errors::Result<int> NameWidth(int configured) {
  if (configured == 0) return kNameWidth;
  if (configured < kNameWidth || configured > kMaxNameWidth) {
    return svc::errors::Plain(
        format::Sprintf("Refresh.Width %d is out of range: allowed %d to %d (0 or absent: %d)",
                        configured, kNameWidth, kMaxNameWidth, kNameWidth));
  }
  return configured;
}

namespace {
svc::errors::Error UpdateNames(const store::Client& db, const std::string& database, int width,
                               PassStats& stats, const WriteGate& gate);

svc::errors::Error RunPass(const store::Client& db, const std::string& database,
                           const TaskOptions& options, PassStats& stats,
                           const WriteGate& gate = {}) {
  return options.batch > 0
             ? UpdateNamesInBulk(db, database, options.batch, options.width, stats, gate)
             : UpdateNames(db, database, options.width, stats, gate);
}
}  // namespace

Task::Task(std::shared_ptr<store::Client> db, std::string database, TaskOptions options)
    : db_(std::move(db)), database_(std::move(database)), options_(std::move(options)) {}

Task::~Task() {
  Cancel();
  if (!thread_.joinable()) return;
  if (Join(std::chrono::steady_clock::now())) return;
  // A pass is blocked in the driver: the thread keeps what it uses alive and ends on its own.
  thread_.detach();
}

svc::errors::Error Task::updateName() const {
  PassStats stats;
  return RunPass(*db_, database_, options_, stats);
}

namespace {

// One refresh pass over the collection "node" of `database`, every name written with `width`
// digits at least; `stats` says what it did. `gate`, when set, is asked before every write.
svc::errors::Error UpdateNames(const store::Client& db, const std::string& database, int width,
                               PassStats& stats, const WriteGate& gate) {
  const svc::contextx::Context background;
  const PassProgress::Clock::time_point start = PassProgress::Clock::now();
  PassProgress progress(start);
  const auto finish = [&] {
    stats.seconds = std::chrono::duration<double>(PassProgress::Clock::now() - start).count();
  };
  store::Collection collection = db.Database(database).Collection("node");

  store::QueryOption query;
  query.Project = document::MakeDocument({{"id", 1}, {"name", 1}});
  std::vector<entity::Node> nodes;
  svc::errors::Result<std::int64_t> read = store::FindFilter(background, collection, nodes, query);
  if (!read) {
    finish();
    return read.error();
  }
  stats.read_ok = true;

  std::vector<entity::Node> pending;
  for (const entity::Node& node : nodes) {
    svc::errors::Result<std::optional<std::string>> sortable = MakeSortableName(node.Name, width);
    if (!sortable) {
      logger::Errorf("设备最后一位非数字: 设备=%s. %v", node.ID, sortable.error()->Error());
      continue;
    }
    if (sortable.value()) pending.push_back({node.ID, std::move(*sortable.value())});
  }
  const auto read_count = static_cast<std::int64_t>(nodes.size());
  nodes.clear();
  nodes.shrink_to_fit();

  std::int64_t written = 0;
  for (const entity::Node& node : pending) {
    if (gate) {
      if (svc::errors::Error stop = gate()) {
        stats.read = read_count;
        stats.written = written;
        finish();
        return stop;
      }
    }
    svc::errors::Result<store::UpdateResult> update =
        store::UpdateByID(background, collection, node.ID,
                          document::Value(document::MakeDocument({{"_name", node.Name}})));
    if (update) {
      ++written;
    } else {
      ++stats.failed;
      logger::Errorf("设备更新失败: 设备=%s. %v", node.ID, update.error());
    }
    if (std::optional<std::string> line =
            progress.Due(PassProgress::Clock::now(), read_count, written)) {
      logger::Infof("%s", *line);
    }
  }
  stats.read = read_count;
  stats.written = written;
  finish();
  return nullptr;
}

}  // namespace

void Task::updateNameTask() {
  if (thread_.joinable()) return;
  // The thread holds the loop's state and the client itself: it never touches the task.
  thread_ = std::thread([loop = loop_, db = db_, database = database_, options = options_] {
    std::unique_ptr<RefreshLease> lease;
    if (options.lease > std::chrono::milliseconds::zero()) {
      lease = std::make_unique<RefreshLease>(db, database, options.lease);
    }
    // With the lease, a pass also stops at its next write once the task is cancelled, so that
    // the loop can give the lease up before the store client goes away.
    WriteGate gate;
    if (lease) {
      gate = [&lease, &loop]() -> svc::errors::Error {
        {
          std::lock_guard lock(loop->mutex);
          if (loop->cancelled) return svc::errors::Plain(kCancelled);
        }
        return lease->MayWrite();
      };
    }
    using Clock = std::chrono::steady_clock;
    // Tells the health check where the loop is.
    const auto publish = [&loop, &lease](LoopStatus::State state, Clock::time_point until) {
      LoopStatus& status = loop->status;
      status.state = state;
      status.since = Clock::now();
      status.until = until;
      status.lease = lease != nullptr;
      if (lease) {
        status.holder = lease->held();
        status.instance = lease->instance();
        status.other = lease->other();
      }
    };
    Clock::time_point next_pass = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(loop->mutex);
        if (loop->cancelled) break;
        publish(LoopStatus::State::kWorking, {});
      }
      const bool holder = !lease || lease->Keep();
      if (!holder) next_pass = Clock::time_point::min();  // whoever gains the lease passes at once
      if (holder && Clock::now() >= next_pass) {
        if (lease) logger::Infof("更新名称开始: 实例=%s", lease->instance());
        PassStats stats;
        if (svc::errors::Error err = RunPass(*db, database, options, stats, gate)) {
          logger::Errorf("更新名称失败, %+v", err);
        } else {
          logger::Debugf("更新名称完成");
        }
        if (lease) logger::Infof("更新名称结束: 实例=%s", lease->instance());
        if (options.observer) options.observer(stats);
        next_pass = Clock::now() + std::max(options.interval, std::chrono::nanoseconds::zero());
      }
      // Without a lease: the interval. The holder: until the next pass, renewing the lease every
      // third of its length meanwhile. The others try to take it every tenth of its length, so
      // that a holder that stopped is replaced soon after its lease runs out.
      std::chrono::nanoseconds pause = options.interval;
      if (lease) {
        pause = lease->held() ? std::min<std::chrono::nanoseconds>(lease->length() / 3,
                                                                   next_pass - Clock::now())
                              : std::chrono::nanoseconds(lease->length()) / 10;
      }
      std::unique_lock lock(loop->mutex);
      publish(LoopStatus::State::kWaiting,
              Clock::now() + std::max(pause, std::chrono::nanoseconds::zero()));
      if (pause > std::chrono::nanoseconds::zero()) {
        loop->changed.wait_for(lock, pause, [&] { return loop->cancelled; });
      }
    }
    if (lease) lease->GiveUp();
    logger::Infof("更新名称退出");
    std::lock_guard lock(loop->mutex);
    publish(LoopStatus::State::kEnded, {});
    loop->ended = true;
    loop->changed.notify_all();
  });
}

void Task::Cancel() {
  std::lock_guard lock(loop_->mutex);
  loop_->cancelled = true;
  loop_->changed.notify_all();
}

LoopStatus Task::Status() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->status;
}

bool Task::Join(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(loop_->mutex);
    if (!loop_->changed.wait_until(lock, deadline, [&] { return loop_->ended; })) return false;
  }
  thread_.join();
  return true;
}

svc::errors::Result<svc::errors::Built<std::shared_ptr<Task>>> NewTask(
    std::shared_ptr<store::Client> db, std::string database, TaskOptions options) {
  auto task = std::make_shared<Task>(std::move(db), std::move(database), std::move(options));
  task->updateNameTask();
  const bool leased = task->lease_length() > std::chrono::milliseconds::zero();
  return svc::errors::Built<std::shared_ptr<Task>>{
      task, [task, leased] {
        task->Cancel();
        // The holder of the lease gives it up on its way out (see the loop); a short wait lets it
        // do so while the store client is still there.
        if (leased) (void)task->Join(std::chrono::steady_clock::now() + kGiveUpWait);
      }};
}

}  // namespace app::bll
