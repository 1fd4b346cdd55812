#include "internal/app/bll/b_task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/app/bll/b_bulk.h"
#include "internal/app/bll/b_lease.h"
#include "internal/app/bll/b_schedule.h"
#include "internal/app/model/entity/node.h"
#include "service/config/convert.h"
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

}  // namespace

svc::errors::Result<std::optional<std::string>> MakeSortableName(const std::string& name,
                                                                 int width) {
  std::size_t last_dash = name.rfind('-');
  if (last_dash == std::string::npos) return std::optional<std::string>();  // fewer than two parts
  // A signed 64-bit decimal, leading zeros allowed.
  svc::errors::Result<std::int64_t> number =
      svc::config::ParseInt(std::string_view(name).substr(last_dash + 1), 64, 10);
  if (!number) return number.error();
  // Everything before the last part keeps its own "-"s (and empty parts) unchanged.
  return std::optional<std::string>(
      name.substr(0, last_dash + 1) +
      format::Format("{:0{}}", *number, std::clamp(width, kNameWidth, kMaxNameWidth)));
}

svc::errors::Result<int> NameWidth(int configured) {
  if (configured == 0) return kNameWidth;
  if (configured < kNameWidth || configured > kMaxNameWidth) {
    return svc::errors::Plain(
        format::Format("Refresh.Width {} is out of range: allowed {} to {} (0 or absent: {})",
                       configured, kNameWidth, kMaxNameWidth, kNameWidth));
  }
  return configured;
}

namespace {
svc::errors::Error UpdateNames(const store::Client& db, const std::string& database, int width,
                               PassStats& stats, const WriteGate& gate,
                               const svc::clock::Clock& clock);

svc::errors::Error RunPass(const store::Client& db, const std::string& database,
                           const TaskOptions& options, PassStats& stats,
                           const WriteGate& gate = {}) {
  return options.batch > 0 ? UpdateNamesInBulk(db, database, options.batch, options.width, stats,
                                               gate, *options.clock)
                           : UpdateNames(db, database, options.width, stats, gate, *options.clock);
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
                               PassStats& stats, const WriteGate& gate,
                               const svc::clock::Clock& clock) {
  Pass pass(db, database, clock, stats);
  store::QueryOption query;
  query.Project = document::MakeDocument({{"id", 1}, {"name", 1}});
  std::vector<entity::Node> nodes;
  svc::errors::Result<std::int64_t> read =
      store::FindFilter(pass.context(), pass.collection(), nodes, query);
  if (!read) return read.error();
  stats.read_ok = true;

  std::vector<entity::Node> pending;
  for (const entity::Node& node : nodes) {
    svc::errors::Result<std::optional<std::string>> sortable = MakeSortableName(node.Name, width);
    if (!sortable) {
      logger::Errorf("设备最后一位非数字: 设备={}. {}", node.ID, sortable.error()->Error());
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
        return stop;
      }
    }
    svc::errors::Result<store::UpdateResult> update =
        store::UpdateByID(pass.context(), pass.collection(), node.ID,
                          document::Value(document::MakeDocument({{"_name", node.Name}})));
    if (update) {
      ++written;
    } else {
      ++stats.failed;
      logger::Errorf("设备更新失败: 设备={}. {}", node.ID, update.error());
    }
    pass.Report(read_count, written);
  }
  stats.read = read_count;
  stats.written = written;
  return nullptr;
}

}  // namespace

void Task::updateNameTask() {
  if (thread_.joinable()) return;
  // The thread holds the loop's state and the client itself: it never touches the task.
  thread_ = std::thread([loop = loop_, db = db_, database = database_, options = options_] {
    const svc::clock::Clock& clock = *options.clock;
    std::unique_ptr<RefreshLease> lease;
    if (options.lease > std::chrono::nanoseconds::zero()) {
      lease = std::make_unique<RefreshLease>(db, database, options.lease, options.clock);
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
    // Tells the health check where the loop is.
    const auto publish = [&loop, &lease, &clock](LoopStatus::State state, SteadyTime until) {
      LoopStatus& status = loop->status;
      status.state = state;
      status.since = clock.Steady();
      status.until = until;
      status.lease = lease != nullptr;
      if (lease) {
        status.holder = lease->held();
        status.instance = lease->instance();
        status.other = lease->other();
      }
    };
    SteadyTime next_pass = clock.Steady();
    for (;;) {
      {
        std::lock_guard lock(loop->mutex);
        if (loop->cancelled) break;
        publish(LoopStatus::State::kWorking, {});
      }
      const bool holder = !lease || lease->Keep();
      if (!holder) next_pass = SteadyTime::min();  // whoever gains the lease passes at once
      if (holder && clock.Steady() >= next_pass) {
        if (lease) logger::Infof("更新名称开始: 实例={}", lease->instance());
        PassStats stats;
        if (svc::errors::Error err = RunPass(*db, database, options, stats, gate)) {
          logger::Errorf("更新名称失败, {:+}", err);
        } else {
          logger::Debugf("更新名称完成");
        }
        if (lease) logger::Infof("更新名称结束: 实例={}", lease->instance());
        if (options.observer) options.observer(stats);
        next_pass = NextPass(options.interval, clock.Steady());
      }
      const LeaseState state{lease != nullptr, lease != nullptr && lease->held(), options.lease};
      const std::chrono::nanoseconds pause =
          NextPause(options.interval, state, next_pass, clock.Steady());
      std::unique_lock lock(loop->mutex);
      publish(LoopStatus::State::kWaiting,
              clock.Steady() + std::max(pause, std::chrono::nanoseconds::zero()));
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
  const bool leased = task->lease_length() > std::chrono::nanoseconds::zero();
  return svc::errors::Built<std::shared_ptr<Task>>{
      task, [task, leased] {
        task->Cancel();
        // The holder of the lease gives it up on its way out (see the loop); a short wait lets it
        // do so while the store client is still there.
        if (leased) (void)task->Join(std::chrono::steady_clock::now() + kGiveUpWait);
      }};
}

}  // namespace app::bll
