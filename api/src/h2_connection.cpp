#include "api/src/h2_connection_internal.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <deque>
#include <unordered_map>
#include <vector>

namespace korvan::api {

namespace {

// Frames that ask nothing of the server (PING, SETTINGS, PRIORITY,
// WINDOW_UPDATE, RST_STREAM, empty DATA) allowed per second; a client that
// sends more is flooding, and its connection ends with a GOAWAY.
constexpr std::uint32_t kMaxControlFramesPerSecond = 1000;
// Frames the library refused (a stream above the limit, a bad frame on a
// stream) allowed per connection before it ends.
constexpr std::uint32_t kMaxInvalidFrames = 64;
// PING and SETTINGS acknowledgements queued and not yet written at most: a
// client that floods them and never reads is cut off.
constexpr std::size_t kMaxOutboundAcks = 1000;
// Entries of one SETTINGS frame at most.
constexpr std::size_t kMaxSettingsEntries = 32;
// Resets a client may send at once, and then per second.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;
// CONTINUATION frames after one HEADERS at most.
constexpr std::size_t kMaxContinuations = 8;
// Output is handed to the server in pieces of about this size.
constexpr std::size_t kOutputPiece = 64 * 1024;
// Each header's cost beyond its name and value, as HTTP/2 counts it.
constexpr std::size_t kHeaderOverhead = 32;

// Headers of HTTP/1.1 that say how a connection is used; HTTP/2 forbids them.
bool is_connection_header(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"connection", "keep-alive", "proxy-connection",
                                                             "transfer-encoding", "upgrade", "te"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return iequals(n, name); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Connection::Impl {
  struct Stream {
    std::string method, path, authority;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t header_bytes = 0;
    bool header_too_large = false;
    std::string body;
    bool body_too_large = false;
    bool complete = false;
    // The answer being sent: its body and how much of it has gone out.
    bool answered = false;
    std::string owned_body;
    std::shared_ptr<const std::string> shared_body;
    std::size_t sent = 0;
    std::string_view answer_body() const { return shared_body ? std::string_view(*shared_body) : owned_body; }
  };

  H2Limits limits;
  std::string peer;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, Stream> streams;
  std::deque<std::int32_t> ready;  // complete requests not yet taken
  std::string out;
  std::uint64_t progress = 0;
  std::uint64_t requests = 0;
  std::uint32_t invalid_frames = 0;
  std::uint32_t control_frames = 0;
  std::chrono::steady_clock::time_point control_window{};
  bool ended = false;  // a GOAWAY for a fault has been queued

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  void end_with(std::uint32_t error_code) {
    if (ended) return;
    ended = true;
    nghttp2_session_terminate_session(session, error_code);
  }

  void count_control_frame() {
    const auto now = std::chrono::steady_clock::now();
    if (now - control_window >= std::chrono::seconds(1)) {
      control_window = now;
      control_frames = 0;
    }
    if (++control_frames > kMaxControlFramesPerSecond) end_with(NGHTTP2_ENHANCE_YOUR_CALM);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self.streams.try_emplace(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& self = of(user);
    auto it = self.streams.find(frame->hd.stream_id);
    if (it == self.streams.end() || it->second.complete) return 0;  // trailers: their names carry nothing we use
    Stream& st = it->second;
    st.header_bytes += namelen + valuelen + kHeaderOverhead;
    if (st.header_bytes > self.limits.header_limit) {
      st.header_too_large = true;
      st.headers.clear();
      return 0;
    }
    if (st.header_too_large) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st.method = v;
    else if (n == ":path")
      st.path = v;
    else if (n == ":authority")
      st.authority = v;
    else if (!n.starts_with(':'))
      st.headers.emplace_back(n, v);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    auto& self = of(user);
    auto it = self.streams.find(stream_id);
    if (it == self.streams.end()) return 0;
    Stream& st = it->second;
    if (st.body_too_large) return 0;
    if (st.body.size() + len > self.limits.body_limit) {
      // Dropped as it comes: the answer (413) needs none of it.
      st.body_too_large = true;
      std::string().swap(st.body);
      return 0;
    }
    st.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    switch (frame->hd.type) {
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PRIORITY:
      case NGHTTP2_WINDOW_UPDATE:
      case NGHTTP2_RST_STREAM:
        self.count_control_frame();
        return 0;
      case NGHTTP2_DATA:
        if (frame->hd.length == 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self.count_control_frame();
        break;
      case NGHTTP2_HEADERS:
        break;
      default:
        return 0;
    }
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto it = self.streams.find(frame->hd.stream_id);
    if (it == self.streams.end() || it->second.complete) return 0;
    it->second.complete = true;
    self.ready.push_back(frame->hd.stream_id);
    ++self.progress;
    return 0;
  }

  static int on_invalid_frame(nghttp2_session*, const nghttp2_frame*, int, void* user) {
    auto& self = of(user);
    if (++self.invalid_frames > kMaxInvalidFrames) self.end_with(NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto& self = of(user);
    if (self.streams.erase(stream_id) > 0) ++self.progress;
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto& self = of(user);
    auto it = self.streams.find(stream_id);
    if (it == self.streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& st = it->second;
    const std::string_view body = st.answer_body();
    const std::size_t n = std::min(length, body.size() - st.sent);
    std::copy_n(body.data() + st.sent, n, buf);
    st.sent += n;
    if (st.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n > 0) ++self.progress;
    return static_cast<ssize_t>(n);
  }
};

std::unique_ptr<H2Connection> H2Connection::create(const H2Limits& limits, std::string peer) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->peer = std::move(peer);

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Impl::on_invalid_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return nullptr;
  }
  nghttp2_option_set_max_outbound_ack(opt, kMaxOutboundAcks);
  nghttp2_option_set_max_settings(opt, kMaxSettingsEntries);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);

  const int rv = nghttp2_session_server_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return nullptr;

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.header_limit},
  }};
  if (nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return nullptr;
  return std::unique_ptr<H2Connection>(new H2Connection(std::move(impl)));
}

H2Connection::H2Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

H2Connection::~H2Connection() = default;

bool H2Connection::receive(const char* data, std::size_t size) {
  auto& s = *impl_;
  if (s.ended) return false;
  const ssize_t rv = nghttp2_session_mem_recv(s.session, reinterpret_cast<const uint8_t*>(data), size);
  if (rv < 0) {
    // A flood the library caught (acknowledgements piling up, resets, a
    // header block without end) or a broken frame: the connection ends,
    // with a GOAWAY when the session can still make one.
    s.end_with(rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                                      : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return !s.ended;
}

std::optional<H2Request> H2Connection::next_request() {
  auto& s = *impl_;
  while (!s.ready.empty()) {
    const std::int32_t id = s.ready.front();
    s.ready.pop_front();
    auto it = s.streams.find(id);
    if (it == s.streams.end()) continue;  // reset by the client meanwhile
    auto& st = it->second;
    H2Request r;
    r.stream = id;
    r.header_too_large = st.header_too_large;
    r.is_head = st.method == "HEAD";
    r.request.method = std::move(st.method);
    r.request.target = std::move(st.path);
    r.request.version = 20;
    r.request.peer = s.peer;
    const bool has_host = std::any_of(st.headers.begin(), st.headers.end(),
                                      [](const auto& h) { return iequals(h.first, "host"); });
    if (!has_host && !st.authority.empty()) r.request.headers.emplace_back("host", std::move(st.authority));
    for (auto& h : st.headers) r.request.headers.push_back(std::move(h));
    st.headers.clear();
    r.request.body = std::move(st.body);
    r.request.body_too_large = st.body_too_large;
    ++s.requests;
    return r;
  }
  return std::nullopt;
}

void H2Connection::respond(std::int32_t stream, const HttpResponse& response, bool is_head) {
  auto& s = *impl_;
  auto it = s.streams.find(stream);
  if (it == s.streams.end() || it->second.answered) return;
  auto& st = it->second;
  st.answered = true;
  if (response.shared_body)
    st.shared_body = response.shared_body;
  else
    st.owned_body = response.body;

  // The names and values live until the submit has copied them.
  std::vector<std::string> texts;
  texts.reserve(2 * response.headers.size() + 6);
  auto add = [&texts](std::string name, std::string value) {
    texts.push_back(std::move(name));
    texts.push_back(std::move(value));
  };
  add(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers) {
    if (!is_safe_header_text(name) || !is_safe_header_text(value) || name.empty() || is_connection_header(name) ||
        iequals(name, "content-length") || iequals(name, "date"))
      continue;
    add(lower(name), value);
  }
  add("date", http_date());
  const bool no_body = response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (!no_body) add("content-length", std::to_string(st.answer_body().size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(texts.size() / 2);
  for (std::size_t i = 0; i < texts.size(); i += 2) nva.push_back(make_nv(texts[i], texts[i + 1]));

  nghttp2_data_provider body{};
  body.read_callback = &Impl::read_body;
  const bool send_body = !is_head && !no_body && !st.answer_body().empty();
  if (nghttp2_submit_response(s.session, stream, nva.data(), nva.size(), send_body ? &body : nullptr) != 0)
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
}

void H2Connection::go_away() {
  auto& s = *impl_;
  if (s.ended) return;
  s.ended = true;
  nghttp2_submit_goaway(s.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s.session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

std::string_view H2Connection::take_output() {
  auto& s = *impl_;
  s.out.clear();
  while (s.out.size() < kOutputPiece) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(s.session, &data);
    if (n <= 0) break;  // nothing due, or the session failed: what is out goes first
    s.out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return s.out;
}

bool H2Connection::is_open() const {
  return nghttp2_session_want_read(impl_->session) != 0 || nghttp2_session_want_write(impl_->session) != 0;
}

bool H2Connection::is_busy() const { return !impl_->streams.empty(); }

std::uint64_t H2Connection::progress() const { return impl_->progress; }

std::uint64_t H2Connection::requests() const { return impl_->requests; }

}  // namespace korvan::api
