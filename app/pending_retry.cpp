#include "app/pending_retry.h"

#include <algorithm>

#include "app/dump_request_pipeline.h"
#include "context/crash_context.h"
#include "pipe_server/crash_pipe_server.h"
#include "platform/file_places.h"
#include "report/crash_report_job.h"
#include "report/pending_queue.h"
#include "report/pending_timer.h"

namespace crash {
namespace {

// An application sets its items right after it registers, so the first look
// comes soon; later ones space out, and after about a minute a client that
// named no URL is left alone.
constexpr std::chrono::milliseconds kLookDelays[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(300), std::chrono::milliseconds(500),
    std::chrono::seconds(1),        std::chrono::seconds(2),        std::chrono::seconds(4),
    std::chrono::seconds(8),        std::chrono::seconds(15),       std::chrono::seconds(30),
};
// While a crash's report job runs, the pass waits this long and tries again.
constexpr std::chrono::seconds kBusyDelay(1);

}  // namespace

PendingRetry::~PendingRetry() {
  Stop();
  if (timerWake_) server_.os.CloseHandle(timerWake_);
}

void PendingRetry::ClientRegistered(uint64_t serial) {
  std::lock_guard guard(lock_);
  if (stopped_) return;
  try {
    watches_.push_back({serial, 0, Clock::now() + kLookDelays[0]});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  } catch (...) {
    // Without memory or a thread the reports wait for the next crash's job;
    // the registration itself goes on.
    watches_.clear();
    return;
  }
  wake_.notify_one();
  if (timerThread_.joinable()) return;
  if (!timerWake_) timerWake_ = server_.os.CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!timerWake_) return;  // the reports wait for a registration or a crash, as without the timer
  try {
    timerThread_ = std::thread([this] { RunTimer(); });
  } catch (...) {
  }
}

void PendingRetry::Stop() {
  abandon_ = true;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    watches_.clear();
    if (timerWake_) server_.os.SetEvent(timerWake_);
  }
  wake_.notify_one();
  for (std::thread* thread : {&thread_, &timerThread_}) {
    if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
  }
}

void PendingRetry::WakeTimer() {
  std::lock_guard guard(lock_);
  if (timerWake_ && !stopped_) server_.os.SetEvent(timerWake_);
}

void PendingRetry::RunTimer() {
  PendingTimer timer(
      server_.os, [this] { return RegisteredItems(); },
      [this](const PendingTimer::Items& items) { return SendPass(items); });
  try {
    timer.Run(timerWake_, abandon_);
  } catch (...) {
    // An allocation that failed ends the timer, not the server: the reports
    // wait for the next registration or crash.
  }
}

std::vector<std::map<std::string, std::string>> PendingRetry::RegisteredItems() {
  std::vector<std::map<std::string, std::string>> clients;
  std::lock_guard guard(server_.serverLock);
  if (server_.stopping.load()) return clients;
  for (const auto& record : server_.clientList) {
    std::map<std::string, std::string> items = ReadCurrentCustomItems(server_.os, *record);
    if (items.count("url") != 0) clients.push_back(std::move(items));
  }
  return clients;
}

void PendingRetry::Run() {
  std::unique_lock guard(lock_);
  while (!stopped_) {
    if (watches_.empty()) {
      wake_.wait(guard);
      continue;
    }
    const auto next = std::min_element(watches_.begin(), watches_.end(),
                                       [](const Watch& a, const Watch& b) { return a.due < b.due; });
    if (next->due > Clock::now()) {
      // A copy: while this waits, a registration may grow the list and move
      // the element the iterator points at.
      const Clock::time_point due = next->due;
      wake_.wait_until(guard, due);
      continue;
    }
    Watch watch = *next;
    watches_.erase(next);
    guard.unlock();
    bool done = true;
    try {
      done = Look(watch);
    } catch (...) {
      // An allocation that failed ends this client's turn, not the server.
    }
    guard.lock();
    if (!done && !stopped_) watches_.push_back(watch);
  }
}

bool PendingRetry::Look(Watch& watch) {
  // Without a pending report there is nothing to send: the client's memory
  // is not read at all.
  if (!PendingReportsExist(server_.os)) return true;
  const auto items = ItemsOf(watch.serial);
  if (!items) return true;  // the client has gone
  if (items->count("url") != 0) {
    if (SendPass(*items)) {
      WakeTimer();  // its reports' next due times count from now on
      return true;
    }
    watch.due = Clock::now() + kBusyDelay;
    return false;
  }
  if (++watch.looks >= std::size(kLookDelays)) return true;
  watch.due = Clock::now() + kLookDelays[watch.looks];
  return false;
}

std::optional<std::map<std::string, std::string>> PendingRetry::ItemsOf(uint64_t serial) {
  // Under the server's lock the record cannot be freed; what is read of it
  // never changes after its registration, and its own copies stay untouched.
  std::lock_guard guard(server_.serverLock);
  if (server_.stopping.load()) return std::nullopt;
  for (const auto& record : server_.clientList) {
    if (record->serial != serial) continue;
    try {
      return ReadCurrentCustomItems(server_.os, *record);
    } catch (...) {
      return std::map<std::string, std::string>{};
    }
  }
  return std::nullopt;
}

bool PendingRetry::SendPass(const std::map<std::string, std::string>& items) {
  // A crash's report job goes first; it tries the pending reports itself.
  std::unique_lock jobs(ReportJobLock(), std::try_to_lock);
  if (!jobs) return false;
  Os& os = server_.os;
  CrashReportJob job(os);
  // The log, when asked for without a path, lies where a crash's would.
  const std::u16string directory = DumpFolder(os, server_.dumpDirectory);
  if (directory != server_.dumpDirectory) job.log.path = directory + kPathSeparator + u"DumpError.log";
  job.customItems = items;
  job.SendPendingReportsOnly(&abandon_);
  return true;
}

}  // namespace crash
