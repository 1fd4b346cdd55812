#include "internal/app/bll/b_task.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "internal/app/config/config.h"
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

SortableName MakeSortableName(const std::string& name) {
  std::size_t last_dash = name.rfind('-');
  if (last_dash == std::string::npos) return {};  // fewer than two parts
  std::string err;
  std::optional<std::int64_t> number = ParseInt64(name.substr(last_dash + 1), err);
  if (!number) return {std::nullopt, err};
  // Everything before the last part keeps its own "-"s (and empty parts) unchanged.
  return {name.substr(0, last_dash + 1) + format::Sprintf("%03d", *number), ""};
}

svc::errors::Error Task::updateName() const {
  const svc::contextx::Context background;
  store::Collection collection = DB->Database(config::C.DB).Collection("node");

  store::QueryOption query;
  query.Project = document::MakeDocument({{"id", 1}, {"name", 1}});
  std::vector<entity::Node> nodes;
  store::CountResult read = store::FindFilter(background, collection, nodes, query);
  if (read.err) return read.err;

  std::vector<entity::Node> pending;
  for (const entity::Node& node : nodes) {
    SortableName sortable = MakeSortableName(node.Name);
    if (!sortable.err.empty()) {
      logger::Errorf("设备最后一位非数字: 设备=%s. %v", node.ID, sortable.err);
      continue;
    }
    if (sortable.name) pending.push_back({node.ID, std::move(*sortable.name)});
  }
  nodes.clear();
  nodes.shrink_to_fit();

  for (const entity::Node& node : pending) {
    store::UpdateByIDResult update =
        store::UpdateByID(background, collection, node.ID,
                          document::Value(document::MakeDocument({{"_name", node.Name}})));
    if (update.err) logger::Errorf("设备更新失败: 设备=%s. %v", node.ID, update.err);
  }
  return nullptr;
}

void Task::updateNameTask(std::shared_ptr<std::atomic<bool>> cancelled) {
  std::thread([self = shared_from_this(), cancelled = std::move(cancelled)] {
    for (;;) {
      if (cancelled->load()) {
        logger::Infof("更新名称退出");
        return;
      }
      if (svc::errors::Error err = self->updateName()) {
        logger::Errorf("更新名称失败, %+v", err);
      } else {
        logger::Debugf("更新名称完成");
      }
      const std::chrono::nanoseconds pause = config::C.RefreshInterval;
      if (pause > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(pause);
    }
  }).detach();
}

NewTaskResult NewTask(std::shared_ptr<svc::store::Client> db) {
  auto task = std::make_shared<Task>(std::move(db));
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  task->updateNameTask(cancelled);
  return {task, [cancelled] { cancelled->store(true); }};
}

}  // namespace app::bll
