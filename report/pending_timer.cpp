/*
 * Alternates between sleeping on an event and sending passes over queued reports. Run sleeps for
 * the time last handed back to it: a timeout leads to a round, a signal only to a new plan. No
 * schedule is kept; what is due is worked out again from the queue folder.
 */
#include "report/pending_timer.h"

#include <algorithm>
#include <set>

#include "report/pending_queue.h"

namespace crash {
namespace {

// While the report jobs are busy (a crash's job runs), the round is repeated
// this soon.
constexpr DWORD kBusyWaitMs = 1000;

std::set<std::string> UrlsOf(const std::vector<PendingTimer::Items>& clients) {
  std::set<std::string> urls;
  for (const PendingTimer::Items& items : clients) {
    if (const auto url = items.find("url"); url != items.end() && !url->second.empty()) urls.insert(url->second);
  }
  return urls;
}

// The readable records of the user's queue.
std::vector<PendingReport> QueuedReports(Os& os) {
  std::vector<PendingReport> reports;
  const WString folder = PendingFolderPath(os);
  if (folder.empty()) return reports;
  for (PendingListing& entry : ListPendingFolder(os, folder)) {
    if (entry.report) reports.push_back(std::move(*entry.report));
  }
  return reports;
}

}  // namespace

void PendingTimer::Run(Handle wake, const std::atomic<bool>& stop) {
  DWORD wait = WaitForNextDue();
  while (!stop.load()) {
    const DWORD woken = os_.WaitForSingleObject(wake, wait);
    if (stop.load()) return;
    if (woken == WAIT_TIMEOUT) {
      wait = Round();
    } else if (woken == WAIT_OBJECT_0) {
      wait = WaitForNextDue();
    } else {
      return;  // the event is gone: the reports wait for a registration or a crash
    }
  }
}

DWORD PendingTimer::WaitForNextDue() {
  if (!PendingReportsExist(os_)) return kLongestWaitMs;
  return WaitForNextDue(registered_());
}

DWORD PendingTimer::WaitForNextDue(const std::vector<Items>& clients) {
  const std::set<std::string> urls = UrlsOf(clients);
  if (urls.empty()) return kLongestWaitMs;
  const int64_t now = NowSeconds(os_);
  if (now < 0) return kLongestWaitMs;  // every report counts as due: the longest wait is the back-off
  // Counted in seconds and capped from the start: a report due in 12 s gives 12000 ms, one due in
  // 90 s leaves 30000, and one already due gives 0, raised to 1000 below.
  int64_t soonest = kLongestWaitMs / 1000;
  for (const PendingReport& report : QueuedReports(os_)) {
    // A round sends nothing for a URL without a registered client, so such a report must not
    // shorten the wait.
    if (urls.count(report.url) == 0) continue;
    soonest = std::min(soonest, PendingReportIsDue(report, now) ? 0 : report.nextAttempt - now);
  }
  return std::max(static_cast<DWORD>(soonest * 1000), kShortestWaitMs);
}

DWORD PendingTimer::Round() {
  if (!PendingReportsExist(os_)) return kLongestWaitMs;
  const std::vector<Items> clients = registered_();
  const int64_t now = NowSeconds(os_);
  std::set<std::string> due;
  for (const PendingReport& report : QueuedReports(os_)) {
    if (PendingReportIsDue(report, now)) due.insert(report.url);
  }
  bool busy = false;
  std::set<std::string> passed;
  for (const Items& items : clients) {
    const auto url = items.find("url");
    // The insert stands last so that only URLs with a due report are recorded; a later client with
    // the same URL is then skipped.
    if (url == items.end() || due.count(url->second) == 0 || !passed.insert(url->second).second) continue;
    if (!pass_(items)) busy = true;
  }
  // One refused pass is enough for the 1 s retry; otherwise the queue is read again after the
  // passes.
  return busy ? kBusyWaitMs : WaitForNextDue(clients);
}

}  // namespace crash
