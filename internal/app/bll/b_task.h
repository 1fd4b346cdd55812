// The name refresh task: from construction until its clean-up, a background thread repeats a
// pass over the collection "node" of the configured database, writing into "_name" of every node
// whose name ends in "-<integer>" the same name with that number zero-padded to three digits,
// pausing RefreshInterval between passes. Failures are logged, never returned. The task also
// carries the node query of the HTTP API, which does not use the database.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/base/errors/error.h"
#include "service/store/client.h"
#include "service/web/router/context.h"

namespace app::bll {

// The sortable form of a stored name: the parts after splitting at every "-", the last one parsed
// as a signed 64-bit decimal and written with at least three digits. `skipped` when the name has
// no "-" at all; `err` (the parser's message) when the last part is not such a number.
struct SortableName {
  std::optional<std::string> name;
  std::string err;
};
[[nodiscard]] SortableName MakeSortableName(const std::string& name);

class Task : public std::enable_shared_from_this<Task> {
 public:
  explicit Task(std::shared_ptr<svc::store::Client> db) : DB(std::move(db)) {}

  // One refresh pass. The error is null unless the node list cannot be read.
  [[nodiscard]] svc::errors::Error updateName() const;

  // Starts the loop in a thread of its own and returns at once; the loop ends when cancelled is
  // set (checked before each pass, never during one or during a pause).
  void updateNameTask(std::shared_ptr<std::atomic<bool>> cancelled);

  // The node query: rewrites a sort on "name" and forwards the request to the core service. The
  // error is set only when nothing was answered.
  [[nodiscard]] svc::router::net::awaitable<svc::errors::Error> Query(svc::router::Context& c);

  std::shared_ptr<svc::store::Client> DB;  // shared, not owned
};

struct NewTaskResult {
  std::shared_ptr<Task> task;
  std::function<void()> cleanup;  // cancels the loop without waiting for it
};

// Creates the task and starts its loop at once (the first pass begins before this returns).
[[nodiscard]] NewTaskResult NewTask(std::shared_ptr<svc::store::Client> db);

}  // namespace app::bll
