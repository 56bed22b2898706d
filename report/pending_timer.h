// Pending reports sent on the server's own timer: while applications stay
// registered for hours without a crash, a report falls due without any event
// to send it. Each round sends, for each URL of a registered client, the
// reports of that URL that are due (the queue's own back-off decides), then
// waits until the next one is due, within bounds.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"

namespace crash {

class PendingTimer {
 public:
  using Items = std::map<std::string, std::string>;
  // The settings items of each registered client that named a "url"; empty
  // when no client is registered.
  using RegisteredItems = std::function<std::vector<Items>()>;
  // One pass over the pending reports for one client's items; false when it
  // could not run now (the report jobs are busy).
  using Pass = std::function<bool(const Items&)>;

  // The longest wait: new reports (a crash's, another server's) and clock
  // changes are seen at least this often.
  static constexpr DWORD kLongestWaitMs = 30000;
  // The shortest wait between rounds: after a failure ends a round, the other
  // due reports are not sent against the same collector at once.
  static constexpr DWORD kShortestWaitMs = 1000;

  PendingTimer(Os& os, RegisteredItems registered, Pass pass)
      : os_(os), registered_(std::move(registered)), pass_(std::move(pass)) {}

  // Rounds until `stop` is true, waiting on the auto-reset event `wake`
  // between them: set with `stop`, it ends the run; set alone (a client has
  // named its URL), the wait is planned anew. The first round comes when the
  // first report is due.
  void Run(Handle wake, const std::atomic<bool>& stop);
  // A pass for each registered URL that has a due report; the wait until the
  // next round.
  DWORD Round();
  // The wait until the next report of a registered URL is due.
  DWORD WaitForNextDue();

 private:
  DWORD WaitForNextDue(const std::vector<Items>& clients);

  Os& os_;
  RegisteredItems registered_;
  Pass pass_;
};

}  // namespace crash
