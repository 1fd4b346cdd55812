/*
 * Keeps one instance at a time entitled to write, through a lease record in the database and a
 * local view of how long the last grant can be relied on. Keep asks the database and updates that
 * view; MayWrite consults it before a write and goes back to Keep once a third of the length has
 * passed. Losing the lease or giving it up clears the held flag, after which MayWrite refuses
 * until Keep wins the lease again.
 */
#include "internal/app/bll/b_lease.h"

#include <unistd.h>

#include <random>

#include "service/base/format/format.h"
#include "service/logger/logger.h"
#include "service/store/lease.h"

namespace app::bll {
namespace {

namespace logger = svc::logger;

constexpr const char* kLeaseName = "refresh";
constexpr const char* kLost = "刷新租约已失去";

}  // namespace

std::string InstanceID() {
  char host[256] = {};
  // The last byte of the zeroed buffer is left out, so a name cut to fit is still terminated.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "%s", "localhost");
  }
  // The mask keeps 24 random bits, printed as six hex digits; they tell apart processes that share
  // a host name and a process id.
  std::random_device random;
  return svc::format::Format("{}-{}-{:06x}", host, static_cast<int>(getpid()),
                             random() & 0xffffffu);
}

RefreshLease::RefreshLease(std::shared_ptr<svc::store::Client> db, const std::string& database,
                           std::chrono::nanoseconds length,
                           std::shared_ptr<const svc::clock::Clock> clock, std::string instance)
    : collection_(db->Database(database).Collection("nimbrel_lease")),
      length_(length),
      clock_(std::move(clock)),
      instance_(std::move(instance)) {}

bool RefreshLease::Keep() {
  // Read before the request goes out, so a slow answer shortens the time counted on rather than
  // stretching it.
  const std::chrono::steady_clock::time_point sent = clock_->Steady();
  // Expiry times are stored in milliseconds.
  svc::errors::Result<svc::store::LeaseGrant> grant = svc::store::TakeLease(
      collection_, kLeaseName, instance_,
      std::chrono::duration_cast<std::chrono::milliseconds>(length_), *clock_);
  if (!grant) {
    // Less than a third of its time left: it cannot be counted on for another write.
    if (held_ && clock_->Steady() >= renewed_ + length_ * 2 / 3) {
      // With a length of 30 s, a renewal failing 12 s after the last grant only warns, and one
      // failing at 20 s or later gives the lease up.
      Lose(grant.error()->Error());
    } else if (held_) {
      logger::Warnf("刷新租约续期失败: 实例={}. {}", instance_, grant.error()->Error());
    } else {
      logger::Debugf("刷新租约获取失败: 实例={}. {}", instance_, grant.error()->Error());
    }
    return held_;
  }
  if (grant->held) {
    if (!held_) {
      logger::Infof("刷新租约已获得: 实例={}, 时长={}ms, 时钟={}", instance_,
                    std::chrono::duration_cast<std::chrono::milliseconds>(length_).count(),
                    grant->server_clock ? "数据库" : "本机");
    } else {
      logger::Debugf("刷新租约已续期: 实例={}", instance_);
    }
    held_ = true;
    renewed_ = sent;
    other_.clear();
    return true;
  }
  if (held_) {
    Lose("持有者=" + grant->holder);
  } else if (grant->holder != other_) {
    logger::Debugf("刷新租约由其他实例持有: 实例={}, 持有者={}", instance_, grant->holder);
  }
  // Remembered so that repeated attempts against the same holder log it once; a grant clears it.
  other_ = grant->holder;
  return false;
}

// Never takes a lease that is not held: it then returns the error without asking the database.
// With a length of 30 s, writes in the first 10 s after a grant cost no request.
svc::errors::Error RefreshLease::MayWrite() {
  // A failed renewal gives the lease up once less than a third of its time is left (see Keep):
  // a write must end well before the lease could run out.
  if (held_ && clock_->Steady() >= renewed_ + length_ / 3) Keep();
  return held_ ? nullptr : svc::errors::Plain(kLost);
}

void RefreshLease::GiveUp() {
  if (!held_) return;
  // Cleared before the request, so this instance stops writing even when the release fails.
  held_ = false;
  if (svc::errors::Error err = svc::store::GiveUpLease(collection_, kLeaseName, instance_)) {
    logger::Debugf("刷新租约释放失败: 实例={}. {}", instance_, err->Error());
    return;
  }
  logger::Infof("刷新租约已释放: 实例={}", instance_);
}

void RefreshLease::Lose(const std::string& why) {
  held_ = false;
  logger::Warnf("{}: 实例={}. {}", kLost, instance_, why);
}

}  // namespace app::bll
