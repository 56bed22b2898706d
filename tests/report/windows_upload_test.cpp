// The upload on Windows, through the system's WinHTTP, against listeners on
// loopback in this process: a real socket and real HTTP, each listener
// answering as a collection service may (or not at all), and keeping every
// byte of the request it got.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "report/report_log.h"
#include "report/report_uploader.h"
#include "report_fixture.h"
// The system's headers after platform/os.h (which the above include).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace crash::testing {
namespace {

constexpr int kWinHttpTimeout = 12002;
constexpr int kWinHttpInvalidUrl = 12005;
constexpr int kWinHttpUnrecognizedScheme = 12006;
constexpr int kWinHttpCancelled = 12017;
constexpr int kWinHttpCannotConnect = 12029;

struct Winsock {
  Winsock() {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (started) ::WSACleanup();
  }
  bool started = false;
};

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  void Close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
};

// Where `name`'s value starts in the request's head, case-insensitively; npos
// without one.
size_t HeaderValueAt(const std::string& head, const std::string& name) {
  std::string lowerHead = head, lowerName = "\r\n" + name + ":";
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lowerHead.find(lowerName);
  if (at == std::string::npos) return at;
  at += lowerName.size();
  while (at < head.size() && head[at] == ' ') ++at;
  return at;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  const size_t at = HeaderValueAt(head, name);
  if (at == std::string::npos) return "(none)";
  return head.substr(at, head.find("\r\n", at) - at);
}

// Accepts connections on a loopback port; reads each request whole, then
// answers with `answer` or, when it is empty, keeps silent until it is
// destroyed. Keeps the requests it got.
class Listener {
 public:
  explicit Listener(std::string answer)
      : listening_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)), answer_(std::move(answer)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_.get(), 8) != 0 ||
        ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << ::WSAGetLastError();
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path = "/crash/report") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits up to `ms` for `s` to be readable, looking at the stop flag.
  bool Readable(SOCKET s, int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 50) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tick{0, 50000};
      if (::select(0, &set, nullptr, nullptr, &tick) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listening_.get(), 60000)) return;
      Socket client(::accept(listening_.get(), nullptr, nullptr));
      if (client.get() == INVALID_SOCKET) return;
      std::string request;
      size_t wanted = std::string::npos;
      while (wanted == std::string::npos || request.size() < wanted) {
        if (!Readable(client.get(), 30000)) break;
        char buffer[65536];
        const int n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          const std::string head = request.substr(0, end + 2);
          const size_t at = HeaderValueAt(head, "Content-Length");
          wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at)));
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      ::send(client.get(), answer_.data(), static_cast<int>(answer_.size()), 0);
      ::shutdown(client.get(), SD_SEND);
    }
  }

  Winsock winsock_;
  Socket listening_;
  std::string answer_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string Answer(int status, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + extraHeaders +
         "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

// A loopback port that was just free: nothing listens there.
int FreePort() {
  Winsock winsock;
  Socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class WindowsUpload : public ReportFixture {
 protected:
  // Uploads with a bound log; the log's text into `*logText`.
  bool Send(const std::string& url, const std::string& body, const UploadOptions& options, std::string* logText,
            UploadFailure* failure = nullptr) {
    const std::string logPath = dir / ("upload-" + std::to_string(++uploads_) + ".log");
    bool result = false;
    {
      ReportLog log(os);
      log.enabled = true;
      log.path = W(logPath);
      ReportUploader uploader(os);
      uploader.Bind(log);
      result = uploader.Upload(url.c_str(), body.data(), static_cast<uint32_t>(body.size()), options);
      if (failure) *failure = uploader.lastFailure();
    }
    *logText = ReadBytes(logPath).value_or("");
    // The log is written in text mode.
    for (size_t at; (at = logText->find("\r\n")) != std::string::npos;) logText->erase(at, 1);
    return result;
  }

  int uploads_ = 0;
};

std::string FailureLog(const std::string& what, const std::string& url) {
  return "Error: dump file upload failed, " + what + "\nError: url: " + url + "\n";
}

// What a collection service may answer, or not: only 200 is a delivery, a
// redirection is not followed (the report goes to no other place), and the
// log says what happened in the words of every system's uploader.
TEST_F(WindowsUpload, OnlyA200IsADeliveryAndEveryOtherOutcomeIsLoggedWithItsCode) {
  Listener elsewhere(Answer(200));
  struct Case {
    const char* what;
    std::string answer;  // empty: no answer at all
    long timeoutMs;
    bool delivered;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"200", Answer(200), 0, true, ""},
      {"204", Answer(204), 0, false, "response_code:204"},
      {"500", Answer(500), 0, false, "response_code:500"},
      {"a redirection elsewhere", Answer(307, "Location: " + elsewhere.Url("/elsewhere") + "\r\n"), 0, false,
       "response_code:307"},
      {"no answer", "", 1500, false, "urlRetCode:" + std::to_string(kWinHttpTimeout)},
  };
  const std::string body = Pattern(300000, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(c.answer);
    const std::string url = listener.Url("/crash/report?from=test");
    std::string log;
    UploadFailure failure;
    EXPECT_EQ(Send(url, body, UploadOptions{"report-" + std::string(c.what), c.timeoutMs, nullptr}, &log, &failure),
              c.delivered);
    EXPECT_EQ(log, c.delivered ? "Info: dump file upload success\n" : FailureLog(c.logged, url));
    EXPECT_EQ(failure.text, c.delivered ? "not sent" : c.logged);
    EXPECT_FALSE(failure.permanent);

    // The request as every receiver here reads it.
    const std::vector<std::string> requests = listener.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    const size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << request.substr(0, 400);
    const std::string head = request.substr(0, end + 2);
    EXPECT_EQ(head.rfind("POST /crash/report?from=test HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(HeaderValue(head, "Content-Type"), "application/json;charset=UTF-8") << head;
    EXPECT_EQ(HeaderValue(head, "X-Crash-Report-Id"), "report-" + std::string(c.what)) << head;
    EXPECT_EQ(HeaderValue(head, "Content-Length"), std::to_string(body.size())) << head;
    EXPECT_EQ(HeaderValue(head, "Transfer-Encoding"), "(none)") << head;
    EXPECT_TRUE(request.substr(end + 4) == body) << "the body differs; " << request.size() - end - 4 << " bytes came";
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Failures before any answer: nobody listening is worth another attempt later;
// a URL that cannot work never is.
TEST_F(WindowsUpload, AFailureWithoutAnAnswerSaysWhetherAnotherAttemptCanHelp) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/crash/report";
  struct Case {
    const char* what;
    std::string url;
    int code;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"nothing listening", refused, kWinHttpCannotConnect, false},
      {"empty URL", "", kWinHttpInvalidUrl, true},
      {"no scheme", "no scheme at all", kWinHttpUnrecognizedScheme, true},
      {"no host", "http:///crash/report", kWinHttpInvalidUrl, true},
      {"another scheme", "ftp://127.0.0.1/report", kWinHttpUnrecognizedScheme, true},
      {"a local file", "file:///C:/windows/win.ini", kWinHttpUnrecognizedScheme, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    UploadFailure failure;
    EXPECT_FALSE(Send(c.url, "body", {}, &log, &failure));
    EXPECT_EQ(log, FailureLog("urlRetCode:" + std::to_string(c.code), c.url));
    EXPECT_EQ(failure.transferCode, c.code);
    EXPECT_EQ(failure.permanent, c.permanent);
  }
}

// Credentials in the URL go out as Basic authorisation (percent-escapes
// decoded) and never into the log.
TEST_F(WindowsUpload, CredentialsInTheUrlAreSentAndMaskedInTheLog) {
  Listener listener(Answer(401));
  const std::string url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(listener.port()) + "/up";
  std::string log;
  EXPECT_FALSE(Send(url, "body", {}, &log));
  EXPECT_EQ(log, FailureLog("response_code:401", "http://***@127.0.0.1:" + std::to_string(listener.port()) + "/up"));
  const std::vector<std::string> requests = listener.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // base64("us@er:p:ss")
  EXPECT_EQ(HeaderValue(requests[0], "Authorization"), "Basic dXNAZXI6cDpzcw==") << requests[0];
}

// A service that never answers is given the usual 10 s when the caller names
// no limit, and no more than a second after the server says it stops.
TEST_F(WindowsUpload, ASilentServiceIsGivenTenSecondsOrUntilTheServerStops) {
  using Clock = std::chrono::steady_clock;
  {
    Listener silent("");
    std::string log;
    const auto start = Clock::now();
    EXPECT_FALSE(Send(silent.Url(), "body", {}, &log));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(log, FailureLog("urlRetCode:" + std::to_string(kWinHttpTimeout), silent.Url()));
    EXPECT_GE(waited, 9900);
  }
  {
    Listener silent("");
    std::atomic<bool> abandon{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      abandon = true;
    });
    std::string log;
    const auto start = Clock::now();
    EXPECT_FALSE(Send(silent.Url(), "body", UploadOptions{"", 120000, &abandon}, &log));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    stopper.join();
    EXPECT_EQ(log, FailureLog("urlRetCode:" + std::to_string(kWinHttpCancelled), silent.Url()));
    // Far from the 120 s the caller allowed: the flag ended it.
    EXPECT_LT(waited, 60000);
  }
}

// The first uploads come from many threads at once: WinHTTP is loaded once
// and every upload arrives.
TEST_F(WindowsUpload, UploadsFromManyThreadsAtOnceAllArrive) {
  Listener listener(Answer(200));
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ReportUploader uploader(os);
      const std::string body = "body " + std::to_string(i);
      if (uploader.Upload(listener.Url().c_str(), body.data(), static_cast<uint32_t>(body.size()))) ++delivered;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), kThreads);
  EXPECT_EQ(listener.Requests().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace crash::testing
