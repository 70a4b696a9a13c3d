#include "agent/src/runtimes/docker_frames.hpp"

#include "core/src/utf8.hpp"

namespace korvan::agent {

namespace {

constexpr std::size_t kHeaderSize = 8;

bool is_frame_header(std::string_view h) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  return b(0) <= 2 && b(1) == 0 && b(2) == 0 && b(3) == 0;
}

std::uint32_t payload_length(std::string_view h) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(h[i])); };
  return (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
}

// How many bytes a sequence starting with `lead` needs, or 0 when `lead`
// starts none (ASCII, a continuation byte, C0, C1, F5..FF).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after `lead` (overlong forms, surrogates and
// code points above U+10FFFF are refused already at the second byte).
bool second_byte_fits(unsigned char lead, unsigned char b) {
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return b >= lo && b <= hi;
}

// The length of the tail of `s` that is the beginning of a well-formed
// character still missing its last bytes (0 when `s` ends cleanly or in
// bytes that can never become a character).
std::size_t unfinished_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(s[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = sequence_length(lead);
    if (need <= back) return 0;
    if (back >= 2 && !second_byte_fits(lead, static_cast<unsigned char>(s[n - back + 1]))) return 0;
    for (std::size_t i = n - back + 2; i < n; ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
    return back;
  }
  return 0;
}

}  // namespace

void FrameDecoder::feed(std::string_view bytes, std::vector<StreamFrame>& out) {
  if (raw_) {
    if (!bytes.empty()) out.push_back({StreamKind::Raw, std::string(bytes)});
    return;
  }
  buffer_.append(bytes);
  std::size_t pos = 0;
  while (buffer_.size() - pos >= kHeaderSize) {
    std::string_view header(buffer_.data() + pos, kHeaderSize);
    if (!is_frame_header(header)) {
      // Only the very start tells a raw stream from a multiplexed one; a bad
      // header later means the stream lost its framing, and what follows
      // cannot be attributed to a stream either. Both go out as raw bytes.
      raw_ = true;
      std::string rest = buffer_.substr(pos);
      buffer_.clear();
      out.push_back({StreamKind::Raw, std::move(rest)});
      return;
    }
    framed_ = true;
    const std::size_t length = payload_length(header);
    if (buffer_.size() - pos - kHeaderSize < length) break;
    out.push_back({static_cast<StreamKind>(header[0]), buffer_.substr(pos + kHeaderSize, length)});
    pos += kHeaderSize + length;
  }
  buffer_.erase(0, pos);
}

bool FrameDecoder::finish(std::vector<StreamFrame>& out) {
  if (buffer_.empty()) return true;
  std::string rest = std::move(buffer_);
  buffer_.clear();
  if (framed_) return false;
  out.push_back({StreamKind::Raw, std::move(rest)});
  return true;
}

std::string Utf8Carry::push(std::string_view bytes) {
  pending_.append(bytes);
  const std::size_t keep = unfinished_tail(pending_);
  std::string text = core::lossy_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return text;
}

std::string Utf8Carry::finish() {
  std::string text = core::lossy_utf8(pending_);
  pending_.clear();
  return text;
}

void StreamText::push(const StreamFrame& frame) {
  text_ += carry_[static_cast<std::size_t>(frame.stream)].push(frame.payload);
}

std::string StreamText::finish() {
  for (auto& c : carry_) text_ += c.finish();
  return std::move(text_);
}

namespace {

void split_into(std::string& partial, std::string_view text, std::vector<std::string>& lines) {
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    partial.append(text.substr(start, nl - start));
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    lines.push_back(std::move(partial));
    partial.clear();
    start = nl + 1;
  }
  partial.append(text.substr(start));
}

}  // namespace

void StreamLines::push(const StreamFrame& frame) {
  const auto i = static_cast<std::size_t>(frame.stream);
  split_into(partial_[i], carry_[i].push(frame.payload), lines_);
}

std::vector<std::string> StreamLines::finish() {
  for (std::size_t i = 0; i < partial_.size(); ++i) {
    split_into(partial_[i], carry_[i].finish(), lines_);
    if (!partial_[i].empty()) lines_.push_back(std::move(partial_[i]));
  }
  return std::move(lines_);
}

}  // namespace korvan::agent
