// The upload against the real receiver (and, for the exact bytes on the wire,
// a plain socket).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "report/curl_library.h"
#include "report/report_log.h"
#include "report/report_uploader.h"
#include "report_fixture.h"
#include "tests/support/free_port.h"

namespace crash::testing {
namespace {

class Upload : public ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    store = dir / "received";
    ASSERT_EQ(::mkdir(store.c_str(), 0755), 0);
  }

  // Uploads with a bound log and returns the log's text; through `curl` when
  // given, else through the process's libcurl.
  bool Send(const std::string& url, const std::string& body, std::string* logText, CurlLibrary* curl = nullptr) {
    bool result = false;
    {
      ReportLog log(os);
      log.enabled = true;
      log.path = W(dir / "upload.log");
      ReportUploader uploader(os, curl ? *curl : CurlLibrary::Process());
      uploader.Bind(log);
      result = uploader.Upload(url.c_str(), body.data(), static_cast<uint32_t>(body.size()));
    }
    *logText = ReadBytes(dir / "upload.log").value_or("");
    return result;
  }

  std::string store;
};

// A loopback URL at a port that was just free: nothing listens there.
std::string UrlNobodyListensAt() { return "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"; }

TEST_F(Upload, OnlyStatus200IsASuccess) {
  const std::string body = Pattern(50000, 11);
  for (int status : {200, 201, 204, 500}) {
    SCOPED_TRACE(status);
    TempDir received;
    Receiver receiver(received.path(), {"--status", std::to_string(status)});
    std::string log;
    const bool ok = Send(receiver.Url(), body, &log);
    EXPECT_EQ(ok, status == 200);
    if (status == 200) {
      EXPECT_EQ(log, "Info: dump file upload success\n");
    } else {
      EXPECT_EQ(log, "Error: dump file upload failed, response_code:" + std::to_string(status) +
                         "\nError: url: " + receiver.Url() + "\n");
    }
    // The service got the body as it was, with the one header line.
    EXPECT_EQ(ReadBytes(received / "report-1.zip"), body);
    const std::string headers = ReadBytes(received / "report-1.headers").value_or("");
    EXPECT_EQ(headers.rfind("POST /crash/report\n", 0), 0u) << headers;
    EXPECT_NE(headers.find("\nContent-Type: application/json;charset=UTF-8\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("\nContent-Length: 50000\n"), std::string::npos) << headers;
  }
}

// The service stores each report under a number of its own, on disk for good,
// and never over an earlier one: neither one of this run nor one of an earlier
// run on the same folder.
TEST_F(Upload, TheReceiverNeverReplacesAnEarlierReport) {
  WriteBytes(store + "/report-1.zip", "earlier one");
  WriteBytes(store + "/report-2.headers", "earlier headers");
  std::string log;
  {
    Receiver receiver(store);
    EXPECT_TRUE(Send(receiver.Url(), "first", &log));
    EXPECT_TRUE(Send(receiver.Url(), "second", &log));
  }
  {
    Receiver restarted(store);
    EXPECT_TRUE(Send(restarted.Url(), "third", &log));
  }
  EXPECT_EQ(ListDir(store), (std::vector<std::string>{"report-1.zip", "report-2.headers", "report-3.headers",
                                                      "report-3.zip", "report-4.headers", "report-4.zip",
                                                      "report-5.headers", "report-5.zip"}));
  EXPECT_EQ(ReadBytes(store + "/report-1.zip"), "earlier one");
  EXPECT_EQ(ReadBytes(store + "/report-2.headers"), "earlier headers");
  EXPECT_EQ(ReadBytes(store + "/report-3.zip"), "first");
  EXPECT_EQ(ReadBytes(store + "/report-4.zip"), "second");
  EXPECT_EQ(ReadBytes(store + "/report-5.zip"), "third");
  struct stat st {};
  ASSERT_EQ(::stat((store + "/report-5.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Upload, AReceiverThatCannotStoreAnswers500) {
  TempDir gone;
  Receiver receiver(gone.path());
  ASSERT_EQ(::rmdir(gone.path().c_str()), 0);  // nowhere left to store
  std::string log;
  EXPECT_FALSE(Send(receiver.Url(), "body", &log));
  EXPECT_EQ(log, "Error: dump file upload failed, response_code:500\nError: url: " + receiver.Url() + "\n");
}

TEST_F(Upload, AnUnboundLogWritesNothingAndTheOutcomeStays) {
  Receiver receiver(store, {"--status", "500"});
  ReportUploader uploader(os);
  const std::string body = "zip";
  EXPECT_FALSE(uploader.Upload(receiver.Url().c_str(), body.data(), 3));
  EXPECT_TRUE(Exists(store + "/report-1.zip"));
}

TEST_F(Upload, TransferFailuresGiveTheLibraryResultCode) {
  struct Case {
    const char* what;
    std::string url;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"empty URL", "", CURLE_URL_MALFORMAT},
      {"nothing listening", UrlNobodyListensAt(), CURLE_COULDNT_CONNECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    EXPECT_FALSE(Send(c.url, "body", &log));
    EXPECT_EQ(log, "Error: dump file upload failed, urlRetCode:" + std::to_string(c.code) + "\nError: url: " + c.url +
                       "\n");
  }
}

TEST_F(Upload, AnAnswerLaterThanTenSecondsIsATimeOut) {
  Receiver receiver(store, {"--delay-ms", "20000"});
  std::string log;
  EXPECT_FALSE(Send(receiver.Url(), "body", &log));
  EXPECT_EQ(log, "Error: dump file upload failed, urlRetCode:" + std::to_string(CURLE_OPERATION_TIMEDOUT) +
                     "\nError: url: " + receiver.Url() + "\n");
}

TEST_F(Upload, SelfSignedCertificateIsRefused) {
  int status = 0;
  const std::string output = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir / "key.pem" +
                                            "' -out '" + dir / "cert.pem" + "' 2>&1",
                                        &status);
  ASSERT_EQ(status, 0) << output;
  Receiver receiver(store, {"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  std::string log;
  EXPECT_FALSE(Send(receiver.Url("https"), "body", &log));
  EXPECT_EQ(log, "Error: dump file upload failed, urlRetCode:" + std::to_string(CURLE_PEER_FAILED_VERIFICATION) +
                     "\nError: url: " + receiver.Url("https") + "\n");
  EXPECT_TRUE(ListDir(store).empty());

  // The receiver itself serves HTTPS: a client that skips verification gets through.
  const std::string python =
      "python3 -c \"import ssl,urllib.request;"
      "c=ssl._create_unverified_context();"
      "print(urllib.request.urlopen(urllib.request.Request('" + receiver.Url("https") +
      "',data=b'x'),context=c).status)\" 2>&1";
  EXPECT_EQ(RunCommand(python, &status), "200\n");
  EXPECT_EQ(ReadBytes(store + "/report-1.zip"), "x");
}

// libcurl is loaded at the first upload. When it cannot be, the upload fails
// with the dynamic loader's own words, every time, and nothing is sent.
TEST_F(Upload, AnUnloadableLibraryFailsEachUploadWithTheLoadersMessage) {
  const std::string empty = dir / "libcurl.so.4";
  WriteBytes(empty, "");
  struct Case {
    const char* what;
    std::string fileName;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", "libcurl-missing.so.4",
       "cannot load libcurl-missing.so.4: libcurl-missing.so.4: cannot open shared object file: No such file or "
       "directory"},
      {"not a library", empty, "cannot load " + empty + ": " + empty + ": file too short"},
      {"without the functions", "libz.so.1", "undefined symbol: curl_global_init"},
  };
  Receiver receiver(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlLibrary library(c.fileName);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string log;
      EXPECT_FALSE(Send(receiver.Url(), "body", &log, &library));
      if (c.message.rfind("cannot load ", 0) == 0) {
        EXPECT_EQ(log, "Error: " + c.message + ", upload stop!\n");
      } else {
        EXPECT_EQ(log.rfind("Error: cannot load libz.so.1: ", 0), 0u) << log;
        EXPECT_NE(log.find(c.message + ", upload stop!\n"), std::string::npos) << log;
      }
    }
  }
  EXPECT_TRUE(ListDir(store).empty());
  // The process's libcurl is untouched by those failures.
  std::string log;
  EXPECT_TRUE(Send(receiver.Url(), "body", &log));
  EXPECT_EQ(log, "Info: dump file upload success\n");
}

// The first uploads of a library come from many threads at once: it is loaded
// and initialised once, and each thread gets to the transfer (here refused by
// an address where nobody listens, so no server's threads take part).
TEST_F(Upload, TheFirstUploadsFromManyThreadsShareOneLoad) {
  const std::string url = UrlNobodyListensAt();
  CurlLibrary library;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ReportLog log(os);
      log.enabled = true;
      log.path = W(dir / ("upload-" + std::to_string(i) + ".log"));
      ReportUploader uploader(os, library);
      uploader.Bind(log);
      EXPECT_FALSE(uploader.Upload(url.c_str(), "body", 4));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ReadBytes(dir / ("upload-" + std::to_string(i) + ".log")),
              "Error: dump file upload failed, urlRetCode:" + std::to_string(CURLE_COULDNT_CONNECT) +
                  "\nError: url: " + url + "\n");
  }
}

// Accepts one connection, keeps every byte of the request and answers 200.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawListener() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Request() {
    thread_.join();
    return request_;
  }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    size_t wanted = std::string::npos;
    bool continued = false;
    for (;;) {
      const size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        const size_t at = request_.find("Content-Length: ");
        wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16)));
        if (!continued && request_.find("Expect: 100-continue") != std::string::npos) {
          const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!::write(client, kContinue, sizeof kContinue - 1);
          continued = true;
        }
      }
      if (wanted != std::string::npos && request_.size() >= wanted) break;
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 30000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
    }
    const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(client, kAnswer, sizeof kAnswer - 1);
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST_F(Upload, TheRequestOnTheWire) {
  RawListener listener;
  const std::string body = Pattern(3000, 5);
  std::string log;
  EXPECT_TRUE(Send("http://127.0.0.1:" + std::to_string(listener.port()) + "/up", body, &log));
  const std::string request = listener.Request();
  EXPECT_EQ(request.rfind("POST /up HTTP/1.1\r\n", 0), 0u) << request.substr(0, 300);
  EXPECT_NE(request.find("\r\nContent-Type:application/json;charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Length: 3000\r\n"), std::string::npos);
  const size_t end = request.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(request.substr(end + 4), body);
}

}  // namespace
}  // namespace crash::testing
