// Windows: reports travel through the system's WinHTTP (platform/system_http.h).
#include "platform/system_http.h"
#include "report/http_transport.h"

namespace crash {
namespace {

// Translates between the transport interface that ReportUploader posts through and the system
// layer's request and answer types; it keeps no state between posts.
class SystemHttpTransport final : public HttpTransport {
 public:
  HttpPostOutcome Post(const HttpPost& post) override {
    SystemHttpPost request;
    request.url = post.url ? post.url : "";
    request.body = post.body;
    request.length = post.length;
    request.headerLines = post.headerLines;
    // A negative limit would turn into a huge unsigned one, so it becomes 0, like an unset one.
    request.timeoutMs = post.timeoutMs > 0 ? static_cast<uint32_t>(post.timeoutMs) : 0;
    request.abandon = post.abandon;
    const SystemHttpAnswer answer = PostWithSystemHttp(request);
    HttpPostOutcome outcome;
    outcome.unusable = answer.unusable;
    outcome.transferCode = static_cast<int>(answer.error);
    outcome.permanent = answer.permanent;
    outcome.status = answer.status;
    return outcome;
  }
};

}  // namespace

// The static is built on the first call, once even if threads race, and later calls get the same
// object.
HttpTransport& HttpTransport::Process() {
  static auto* transport = new SystemHttpTransport;  // never destroyed: uploads may run at exit
  return *transport;
}

}  // namespace crash
