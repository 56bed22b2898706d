// Pending reports sent outside a crash: when a client registers, its "url"
// item is looked up and the reports the user's queue keeps for that URL that
// are due are sent, by one thread of the server; and while clients stay
// registered, a second thread sends each report of their URLs when it falls
// due (PendingTimer). One pass at a time: both take the report jobs' lock, and
// a crash's job goes first. The server's onClientConnected hands each
// registration over; neither thread runs on a registration's or a crash's path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"

namespace crash {

class CrashPipeServer;

class PendingRetry {
 public:
  explicit PendingRetry(CrashPipeServer& server) : server_(server) {}
  ~PendingRetry();
  PendingRetry(const PendingRetry&) = delete;
  PendingRetry& operator=(const PendingRetry&) = delete;

  // Notes the registration for the thread (started, with the timer's, at the
  // first one); never waits for anything but this object's own short lock, so
  // the pipe server may call it with its own lock held.
  void ClientRegistered(uint64_t serial);

  // Ends the pass under way at libcurl's next look (its attempt is not
  // counted) and both threads with it. Nothing is started afterwards.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  // A registered client whose "url" is still to be learnt.
  struct Watch {
    uint64_t serial = 0;
    size_t looks = 0;
    Clock::time_point due;
  };

  void Run();
  // True when the client needs no further look.
  bool Look(Watch& watch);
  // The client's current items; nullopt when it is no longer registered.
  std::optional<std::map<std::string, std::string>> ItemsOf(uint64_t serial);
  // False when the server's report jobs are busy: the pass is left for later.
  bool SendPass(const std::map<std::string, std::string>& items);
  // The items of every registered client that named a "url".
  std::vector<std::map<std::string, std::string>> RegisteredItems();
  void RunTimer();
  void WakeTimer();

  CrashPipeServer& server_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Watch> watches_;
  bool stopped_ = false;
  std::atomic<bool> abandon_{false};
  std::thread thread_;
  // Set by Stop (with abandon_) and when a client has named its URL: ends
  // the timer's wait, or has it planned anew.
  Handle timerWake_ = nullptr;
  std::thread timerThread_;
};

}  // namespace crash
