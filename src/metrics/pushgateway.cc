#include "metrics/pushgateway.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "os/c_string.h"
#include "rt/run_blocking.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace korvane::metrics {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvane_sdk::metrics::pushgateway";
constexpr char kContentType[] = "Content-Type: text/plain; version=0.0.4";
// Any routable address serves: a UDP connect sends nothing.
constexpr char kRouteProbeAddress[] = "8.8.8.8";
constexpr char kLoopback[] = "127.0.0.1";

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The registered reason phrase of every standard status code.
struct Reason {
  long status;
  std::string_view phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Empty for a code without a registered phrase.
std::string_view reason_phrase(long status) {
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return {};
}

std::string status_display(long status) {
  const std::string_view reason = reason_phrase(status);
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The HTTP client: one libcurl easy handle per task, used by one request at a
// time on a blocking thread.

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The largest response body kept for the failed-push warning. A gateway's
// error texts are a few lines; a body beyond this (a broken or hostile
// gateway streaming within the time-out) counts as one that cannot be read,
// and is logged as empty rather than held whole in memory.
constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;

bool is_success(long status) { return status >= 200 && status <= 299; }

// Where libcurl hands a response's body. A 2xx body is never kept: it is
// not read. An allocation failure must not unwind through libcurl's C
// frames, so it too makes the body unreadable.
struct BodySink {
  CURL* handle = nullptr;
  std::string body;
  bool unreadable = false;
};

size_t keep_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (is_success(status)) return n;
  if (sink->body.size() + n <= kMaxResponseBody) {
    try {
      sink->body.append(data, n);
      return n;
    } catch (const std::bad_alloc&) {
    }
  }
  sink->unreadable = true;
  std::string().swap(sink->body);
  return 0;  // ends the transfer: the rest of the body is not wanted
}

// Whether `url` names the http or https scheme (in any letter case) before
// its first ":". libcurl guesses "http://" for a URL without one, so an
// endpoint such as "gateway:9091" or "127.0.0.1:9091", which is no http URL,
// would otherwise be pushed to as if it were.
bool names_http_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return text::ascii_iequals(scheme, "http") || text::ascii_iequals(scheme, "https");
}

struct HttpOutcome {
  bool sent = false;  // a response arrived
  long status = 0;
  std::string body;
  std::string error;  // when !sent
};

class HttpClient {
 public:
  HttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_.reset(curl_easy_init());
    headers_.reset(curl_slist_append(nullptr, kContentType));
    // Without this, libcurl may hold a large body back waiting for a
    // "100 Continue" that many servers never send.
    headers_.reset(curl_slist_append(headers_.release(), "Expect:"));
  }

  HttpOutcome post(const std::string& url, const std::string& body, Duration timeout) {
    HttpOutcome out;
    if (!handle_ || !headers_) {
      out.error = "HTTP client could not be created";
      return out;
    }
    // libcurl reads the URL up to its first NUL: what precedes a NUL of the
    // endpoint is another URL, never to be posted to.
    if (os::holds_nul(url)) {
      out.error = curl_easy_strerror(CURLE_URL_MALFORMAT);
      return out;
    }
    if (!names_http_scheme(url)) {
      out.error = curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
      return out;
    }
    CURL* h = handle_.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    const long timeout_ms = static_cast<long>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as built: libcurl would otherwise resolve "." and
    // ".." segments, which encode_label_value keeps, so a job or instance
    // of ".." would push to another group (job "..": "/metrics/instance/i").
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    BodySink sink;
    sink.handle = h;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // A body given up on still came with a response: its status stands, and
    // the sink holds no body then.
    const bool body_given_up = code == CURLE_WRITE_ERROR && sink.unreadable;
    if (code != CURLE_OK && !body_given_up) {
      out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      return out;
    }
    out.sent = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.body);
    return out;
  }

 private:
  std::unique_ptr<CURL, CurlDeleter> handle_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
};

struct PushState {
  PushgatewayConfig config;
  std::string url;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
};

asio::awaitable<void> push_once(std::shared_ptr<PushState> s) {
  std::string rendered = render_exposition_text(*s->config.registry);
  if (rendered.empty()) {
    KLOG_DEBUG(kTarget, "pushgateway: no metrics to push, skipping");
    co_return;
  }
  // The state rides along: a push the owner stopped waiting for still owns
  // its client and texts until it ends.
  // A named function object: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice when it captures by move.
  auto post = [s, body = std::move(rendered)] {
    return s->http->post(s->url, body, s->config.request_timeout);
  };
  HttpOutcome outcome = co_await rt::run_blocking(std::move(post));
  if (!outcome.sent) {
    KLOG_WARN(kTarget, "pushgateway: HTTP request failed", log::display("error", outcome.error));
  } else if (is_success(outcome.status)) {
    KLOG_DEBUG(kTarget, "pushgateway: metrics pushed successfully",
               log::display("status", status_display(outcome.status)));
  } else {
    // A body that is not valid text is logged as empty.
    if (!text::is_valid_utf8(outcome.body)) outcome.body.clear();
    KLOG_WARN(kTarget, "pushgateway: push failed with non-2xx status",
              log::display("status", status_display(outcome.status)),
              log::display("body", outcome.body));
  }
}

void append_metric_lines(std::string& out, std::string_view kind, std::string_view name,
                         std::int64_t value) {
  const std::string p = prometheus_metric_name(name);
  out += "# HELP ";
  out += p;
  out += " Korvane client ";
  out += kind;
  out += ": ";
  out += name;
  out += "\n# TYPE ";
  out += p;
  out += ' ';
  out += kind;
  out += '\n';
  out += p;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

std::string encode_label_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string prometheus_metric_name(std::string_view name) {
  std::string out = "korvane_";
  bool have_prev = false;
  char32_t prev = 0;
  bool prev_upper = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const text::Utf8Char ch = text::decode_utf8(name, pos);
    const std::string_view raw = name.substr(pos, ch.length);
    pos += ch.length;
    const char32_t c = ch.value;
    // Bytes that do not decode are neither letters nor digits.
    const bool upper = ch.valid && text::is_upper_case(c);
    if (c == '.') {
      out.push_back('_');
      prev_upper = false;
    } else if (upper) {
      if (have_prev && prev != '.' && !prev_upper) out.push_back('_');
      if (c < 0x80) {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        // The first character of the lower-case mapping.
        const std::string lowered = text::unicode_lower(raw);
        const text::Utf8Char first = text::decode_utf8(lowered, 0);
        out.append(lowered.substr(0, first.length));
      }
      prev_upper = true;
    } else if ((ch.valid && text::is_alphanumeric(c)) || c == '_' || c == ':') {
      out.append(raw);
      prev_upper = false;
    } else {
      out.push_back('_');
      prev_upper = false;
    }
    prev = c;
    have_prev = true;
  }
  return out;
}

std::string render_exposition_text(const MetricsRegistry& registry) {
  std::string out;
  registry.for_each_counter([&out](std::string_view name, std::int64_t value) {
    append_metric_lines(out, "counter", name, value);
  });
  registry.for_each_gauge([&out](std::string_view name, std::int64_t value) {
    append_metric_lines(out, "gauge", name, value);
  });
  return out;
}

std::string pushgateway_url(std::string_view endpoint, std::string_view job,
                            std::string_view instance) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  url += "/metrics/job/";
  url += encode_label_value(job);
  url += "/instance/";
  url += encode_label_value(instance);
  return url;
}

namespace {

// Where the authority begins: after "<scheme>://" when the URL opens with
// one, else at the start (such an endpoint is never pushed to, but it is
// logged). A "://" further on belongs to the path or query, not to a scheme.
std::size_t authority_start(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return 0;
  const std::string_view scheme = url.substr(0, scheme_end);
  const char first = scheme.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
  for (const char ch : scheme) {
    if (!is_ascii_alnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return 0;
    }
  }
  return scheme_end + 3;
}

}  // namespace

std::string url_for_display(std::string_view url) {
  const std::size_t start = authority_start(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = url.substr(start, at);
  const std::size_t colon = userinfo.find(':');
  std::string out(url.substr(0, start));
  if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
  out += "***";
  out.append(url.substr(start + at));
  return out;
}

std::string detect_local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kLoopback;
  std::string result = kLoopback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
    } while (rc != 0 && errno == EINTR);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) {
      result = buf;
    }
  }
  ::close(fd);
  return result;
}

std::string generated_pushgateway_instance() {
  return detect_local_ip() + ":" + std::to_string(static_cast<unsigned>(::getpid()));
}

std::unique_ptr<PushgatewayHandle> spawn_pushgateway_reporter(PushgatewayConfig config) {
  if (!config.registry) config.registry = global_registry();
  auto state = std::make_shared<PushState>();
  state->url = pushgateway_url(config.endpoint, config.job, config.instance);
  const Duration interval = config.push_interval;
  state->config = std::move(config);
  KLOG_INFO(kTarget, "pushgateway reporter starting",
            log::text("push_url", url_for_display(state->url)),
            log::display("interval_secs",
                         std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  return spawn_reporter(
      interval, nullptr,
      {kTarget, "pushgateway: flush signal received", "pushgateway reporter task exited"},
      [state]() { return push_once(state); });
}

}  // namespace korvane::metrics
