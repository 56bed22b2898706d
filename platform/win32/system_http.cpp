// The system's HTTP stack: WinHTTP, loaded from the system folder at the first
// post and never unloaded. Its functions are only declared by the header and
// reached through GetProcAddress, so the program does not import winhttp.dll
// (nor what it brings): nothing of it is resolved before main, where the
// program's own folder would be searched first.
#include "platform/system_http.h"

#include <algorithm>
#include <memory>

#include "platform/os.h"
#include "platform/utf.h"
#include "platform/win32/windows_sdk.h"
// After windows.h.
#include <winhttp.h>

namespace crash {
namespace {

static_assert(kSystemHttpTimeout == ERROR_WINHTTP_TIMEOUT);
static_assert(kSystemHttpCancelled == ERROR_WINHTTP_OPERATION_CANCELLED);
static_assert(kSystemHttpCannotConnect == ERROR_WINHTTP_CANNOT_CONNECT);
static_assert(kSystemHttpInvalidUrl == ERROR_WINHTTP_INVALID_URL);
static_assert(kSystemHttpUnrecognizedScheme == ERROR_WINHTTP_UNRECOGNIZED_SCHEME);

// How often a wait looks at the abandon flag.
constexpr ::DWORD kAbandonLookMs = 100;

struct WinHttpFunctions {
  decltype(&::WinHttpOpen) open;
  decltype(&::WinHttpCrackUrl) crackUrl;
  decltype(&::WinHttpConnect) connect;
  decltype(&::WinHttpOpenRequest) openRequest;
  decltype(&::WinHttpSetOption) setOption;
  decltype(&::WinHttpSetTimeouts) setTimeouts;
  decltype(&::WinHttpSetStatusCallback) setStatusCallback;
  decltype(&::WinHttpAddRequestHeaders) addRequestHeaders;
  decltype(&::WinHttpSendRequest) sendRequest;
  decltype(&::WinHttpReceiveResponse) receiveResponse;
  decltype(&::WinHttpQueryHeaders) queryHeaders;
  decltype(&::WinHttpCloseHandle) closeHandle;
};

// The library, its functions and the process's one asynchronous session
// (which keeps what proxy discovery found between posts).
struct WinHttp {
  WinHttpFunctions f{};
  HINTERNET session = nullptr;
  std::string unusable;
};

template <typename Fn>
bool Resolve(HMODULE library, const char* name, Fn* slot, std::string* error) {
  FARPROC address = ::GetProcAddress(library, name);
  if (!address) {
    *error = std::string("cannot load winhttp.dll: ") + name + " not found (error " +
             std::to_string(::GetLastError()) + ")";
    return false;
  }
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

HINTERNET OpenSession(const WinHttpFunctions& f) {
  // The system's proxy settings with automatic discovery (Windows 8.1 and
  // later); earlier systems know only the configured proxy.
  HINTERNET session = f.open(L"crash_handler_server", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session) {
    session = f.open(L"crash_handler_server", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  return session;
}

// DLLs the HTTP stack may load on its own while it works (certificates, TLS),
// none of them in KnownDLLs. Windows looks for them where the server's main
// said (SetDefaultDllDirectories: the system folder); wine's HTTP stack looks
// in the program's own folder first whatever main said. Loaded here from the
// system folder first, the module already loaded is what any later search by
// name finds.
constexpr const wchar_t* kCompanionLibraries[] = {L"crypt32.dll", L"bcrypt.dll", L"secur32.dll"};

WinHttp LoadWinHttp() {
  WinHttp http;
  // One that cannot be loaded is left to the stack, which may not need it.
  for (const wchar_t* companion : kCompanionLibraries) {
    (void)::LoadLibraryExW(companion, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // The system folder only, for the library and for what it imports.
  HMODULE library = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) {
    http.unusable = "cannot load winhttp.dll: error " + std::to_string(::GetLastError());
    return http;
  }
  WinHttpFunctions& f = http.f;
  std::string& why = http.unusable;
  if (!Resolve(library, "WinHttpOpen", &f.open, &why) || !Resolve(library, "WinHttpCrackUrl", &f.crackUrl, &why) ||
      !Resolve(library, "WinHttpConnect", &f.connect, &why) ||
      !Resolve(library, "WinHttpOpenRequest", &f.openRequest, &why) ||
      !Resolve(library, "WinHttpSetOption", &f.setOption, &why) ||
      !Resolve(library, "WinHttpSetTimeouts", &f.setTimeouts, &why) ||
      !Resolve(library, "WinHttpSetStatusCallback", &f.setStatusCallback, &why) ||
      !Resolve(library, "WinHttpAddRequestHeaders", &f.addRequestHeaders, &why) ||
      !Resolve(library, "WinHttpSendRequest", &f.sendRequest, &why) ||
      !Resolve(library, "WinHttpReceiveResponse", &f.receiveResponse, &why) ||
      !Resolve(library, "WinHttpQueryHeaders", &f.queryHeaders, &why) ||
      !Resolve(library, "WinHttpCloseHandle", &f.closeHandle, &why)) {
    return http;
  }
  http.session = OpenSession(f);
  if (!http.session) http.unusable = "WinHttpOpen failed with error " + std::to_string(::GetLastError());
  return http;
}

const WinHttp& ProcessWinHttp() {
  static const WinHttp* http = new WinHttp(LoadWinHttp());  // never unloaded
  return *http;
}

class Event {
 public:
  explicit Event(bool manualReset) : handle_(::CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) ::CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class InternetHandle {
 public:
  InternetHandle(const WinHttpFunctions& f, HINTERNET handle) : f_(f), handle_(handle) {}
  ~InternetHandle() {
    if (handle_) f_.closeHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  const WinHttpFunctions& f_;
  HINTERNET handle_;
};

// What WinHTTP's worker threads tell the waiting post. Owned by the post
// and, once the request's notifications are on, by WinHTTP too, until it
// reports the request handle's closing (no notification comes later): a post
// that gave up on a request never waits for WinHTTP to let go of it (wine,
// unlike Windows, finishes a pending receive before it does).
struct Exchange {
  Event stepDone{false};
  std::atomic<::DWORD> error{0};
  std::atomic<int> owners{1};
};

void Release(Exchange* exchange) {
  if (exchange->owners.fetch_sub(1) == 1) delete exchange;
}

struct ReleaseExchange {
  void operator()(Exchange* exchange) const { Release(exchange); }
};

void CALLBACK OnRequestStatus(HINTERNET, DWORD_PTR context, ::DWORD status, LPVOID info, ::DWORD) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (!exchange) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      ::SetEvent(exchange->stepDone.get());
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange->error = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      ::SetEvent(exchange->stepDone.get());
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      Release(exchange);
      break;
    default:
      break;
  }
}

// Waits for the step under way to complete; its error (0 on success), or the
// deadline's or the abandon flag's.
::DWORD AwaitStep(Exchange& exchange, ULONGLONG deadline, const std::atomic<bool>* abandon) {
  for (;;) {
    if (abandon && abandon->load()) return ERROR_WINHTTP_OPERATION_CANCELLED;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return ERROR_WINHTTP_TIMEOUT;
    const ULONGLONG longest = abandon ? kAbandonLookMs : INFINITE - 1;
    const auto slice = static_cast<::DWORD>(std::min<ULONGLONG>(deadline - now, longest));
    if (::WaitForSingleObject(exchange.stepDone.get(), slice) == WAIT_OBJECT_0) return exchange.error.load();
  }
}

std::wstring Wide(const std::string& text) {
  const std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const wchar_t* text, ::DWORD length) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a '%' not followed by two hex digits stays as it is.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// The parts of a URL a request is made of.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring pathAndQuery;  // without the fragment, which stays with the client
  std::string basicCredentials;  // "user:password" from the URL, decoded; empty without
};

::DWORD CrackTarget(const WinHttpFunctions& f, const std::wstring& url, Target* target) {
  if (url.empty()) return ERROR_WINHTTP_INVALID_URL;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      parts.dwUserNameLength = parts.dwPasswordLength = static_cast<::DWORD>(-1);
  if (!f.crackUrl(url.c_str(), static_cast<::DWORD>(url.size()), 0, &parts)) {
    const ::DWORD error = ::GetLastError();
    return error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? error : ERROR_WINHTTP_INVALID_URL;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  }
  if (parts.dwHostNameLength == 0) return ERROR_WINHTTP_INVALID_URL;
  target->host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target->port = parts.nPort;
  target->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target->pathAndQuery.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target->pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const size_t fragment = target->pathAndQuery.find(L'#');
  if (fragment != std::wstring::npos) target->pathAndQuery.resize(fragment);
  if (target->pathAndQuery.empty() || target->pathAndQuery[0] != L'/') target->pathAndQuery.insert(0, L"/");
  if (parts.dwUserNameLength > 0) {
    target->basicCredentials = PercentDecoded(Narrow(parts.lpszUserName, parts.dwUserNameLength)) + ":" +
                               PercentDecoded(Narrow(parts.lpszPassword ? parts.lpszPassword : L"",
                                                     parts.lpszPassword ? parts.dwPasswordLength : 0));
  }
  return ERROR_SUCCESS;
}

SystemHttpAnswer Failed(::DWORD error) {
  SystemHttpAnswer answer;
  answer.error = error;
  answer.permanent = error == ERROR_WINHTTP_INVALID_URL || error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  return answer;
}

// The request's settings before it is sent; the first failure's error.
::DWORD PrepareRequest(const WinHttpFunctions& f, HINTERNET request, Exchange* exchange, const Target& target,
                       const SystemHttpPost& post) {
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange);
  if (!f.setOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) return ::GetLastError();
  ++exchange->owners;  // WinHTTP's, from the callback's start to the handle's closing
  if (f.setStatusCallback(request, &OnRequestStatus,
                          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const ::DWORD error = ::GetLastError();
    --exchange->owners;
    return error;
  }
  // A redirection's answer is the answer: the report is not posted elsewhere.
  ::DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!f.setOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) return ::GetLastError();
  if (target.secure) {
    // The certificate is checked (WinHTTP never skips that unless told to),
    // and so is its revocation. Systems that cannot check revocation refuse
    // the option; the chain and name checks still apply.
    ::DWORD revocation = WINHTTP_ENABLE_SSL_REVOCATION;
    (void)f.setOption(request, WINHTTP_OPTION_ENABLE_FEATURE, &revocation, sizeof revocation);
  }
  const int limit = static_cast<int>(std::min<uint32_t>(post.timeoutMs, INT32_MAX));
  if (!f.setTimeouts(request, limit, limit, limit, limit)) return ::GetLastError();
  std::string lines;
  for (const std::string& line : post.headerLines) lines += line + "\r\n";
  if (!target.basicCredentials.empty()) lines += "Authorization: Basic " + Base64(target.basicCredentials) + "\r\n";
  if (!lines.empty()) {
    const std::wstring wide = Wide(lines);
    if (!f.addRequestHeaders(request, wide.c_str(), static_cast<::DWORD>(wide.size()),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return ::GetLastError();
    }
  }
  return ERROR_SUCCESS;
}

// Sends the request and waits for the answer's headers; its status into
// `*status`.
::DWORD SendAndAwaitAnswer(const WinHttpFunctions& f, HINTERNET request, Exchange& exchange, const SystemHttpPost& post,
               ULONGLONG deadline, long* status) {
  static const char kNoBytes[1] = {0};
  void* body = const_cast<void*>(post.body ? post.body : kNoBytes);
  if (!f.sendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, post.length ? body : WINHTTP_NO_REQUEST_DATA,
                     post.length, post.length, reinterpret_cast<DWORD_PTR>(&exchange))) {
    return ::GetLastError();
  }
  if (const ::DWORD error = AwaitStep(exchange, deadline, post.abandon); error != ERROR_SUCCESS) return error;
  if (!f.receiveResponse(request, nullptr)) return ::GetLastError();
  if (const ::DWORD error = AwaitStep(exchange, deadline, post.abandon); error != ERROR_SUCCESS) return error;
  ::DWORD code = 0, size = sizeof code;
  if (!f.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return ::GetLastError();
  }
  *status = static_cast<long>(code);
  return ERROR_SUCCESS;
}

}  // namespace

SystemHttpAnswer PostWithSystemHttp(const SystemHttpPost& post) {
  const ULONGLONG deadline = ::GetTickCount64() + post.timeoutMs;
  const WinHttp& http = ProcessWinHttp();
  if (!http.unusable.empty()) {
    SystemHttpAnswer answer;
    answer.unusable = http.unusable;
    return answer;
  }
  const WinHttpFunctions& f = http.f;
  const std::wstring url = Wide(post.url);
  Target target;
  if (const ::DWORD error = CrackTarget(f, url, &target); error != ERROR_SUCCESS) return Failed(error);

  InternetHandle connection(f, f.connect(http.session, target.host.c_str(), target.port, 0));
  if (!connection.get()) return Failed(::GetLastError());
  HINTERNET request = f.openRequest(connection.get(), L"POST", target.pathAndQuery.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return Failed(::GetLastError());
  std::unique_ptr<Exchange, ReleaseExchange> exchange(new Exchange);
  if (!exchange->stepDone.get()) {
    const ::DWORD error = ::GetLastError();
    f.closeHandle(request);  // no callback was set: nothing calls later
    return Failed(error);
  }
  long status = 0;
  ::DWORD error = PrepareRequest(f, request, exchange.get(), target, post);
  if (error == ERROR_SUCCESS) error = SendAndAwaitAnswer(f, request, *exchange, post, deadline, &status);
  // Ends whatever is under way; the exchange goes when its last owner lets go.
  f.closeHandle(request);
  if (error != ERROR_SUCCESS) return Failed(error);
  SystemHttpAnswer answer;
  answer.status = status;
  return answer;
}

}  // namespace crash
