// The refresh lease: with several instances on one database, only the instance holding the lease
// "refresh" (collection "nimbrel_lease" of the node database) runs refresh passes. The holder
// renews it every third of its length; a holder that cannot renew in time stops writing. Taking,
// keeping and losing the lease are logged with the instance's id. Used by the task's thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/base/clock/clock.h"
#include "service/base/errors/error.h"
#include "service/store/client.h"

namespace app::bll {

// This process among the instances: host name, process id and a random suffix.
[[nodiscard]] std::string InstanceID();

class RefreshLease {
 public:
  // `clock` measures the renewals (its steady time) and stands in for a database server that
  // reports no time (its wall time).
  RefreshLease(std::shared_ptr<svc::store::Client> db, const std::string& database,
               std::chrono::nanoseconds length,
               std::shared_ptr<const svc::clock::Clock> clock = svc::clock::System(),
               std::string instance = InstanceID());

  // Takes the lease, or renews it when held; true when this instance holds it afterwards. A
  // failed renewal keeps the lease while more than a third of its time is left.
  bool Keep();
  // Before a write: renews the lease when a third of its length has passed since the last
  // renewal; the error "刷新租约已失去" when this instance may no longer write (the lease is
  // another's, or less than a third of its time is left without a renewal).
  [[nodiscard]] svc::errors::Error MayWrite();
  // Frees the lease at once when held (a normal stop), so that another instance takes over
  // without waiting for it to run out.
  void GiveUp();

  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] const std::string& instance() const { return instance_; }
  // The other instance last seen holding the lease (empty when none was, or this one holds it).
  [[nodiscard]] const std::string& other() const { return other_; }
  [[nodiscard]] std::chrono::nanoseconds length() const { return length_; }

 private:
  void Lose(const std::string& why);

  svc::store::Collection collection_;  // keeps the client alive
  std::chrono::nanoseconds length_;
  std::shared_ptr<const svc::clock::Clock> clock_;
  std::string instance_;
  bool held_ = false;
  std::chrono::steady_clock::time_point renewed_;  // when the last granted request was sent
  std::string other_;  // the other holder last seen, to log a change once
};

}  // namespace app::bll
