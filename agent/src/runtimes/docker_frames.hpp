#pragma once
// Docker's multiplexed stream format, as the Engine sends container logs and
// the output of an exec without a terminal: frames of an 8-byte header (byte 0
// the stream: 0 stdin, 1 stdout, 2 stderr; bytes 1-3 zero; bytes 4-7 the
// payload length, big-endian) followed by the payload.
//
// Socket reads cut the stream anywhere: inside a header, inside a payload,
// inside a UTF-8 character or inside a line. `FrameDecoder` carries partial
// frames to the next read; `StreamText` carries partial characters, and
// `StreamLines` partial lines, per stream, so what comes out does not depend
// on where the reads fell. Invalid UTF-8 becomes U+FFFD (one per byte that
// starts no well-formed sequence); a character cut at the very end of the
// stream is invalid.
//
// Plain values, not thread-safe: one per stream being read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::agent {

enum class StreamKind : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Raw = 3 };

struct StreamFrame {
  // `Raw` for bytes of a stream that is not multiplexed (a container with a
  // terminal sends its output as is).
  StreamKind stream = StreamKind::Stdout;
  std::string payload;
  bool operator==(const StreamFrame&) const = default;
};

class FrameDecoder {
 public:
  // Appends the frames `bytes` completes to `out`, in stream order. A stream
  // whose first bytes are no frame header is taken as a raw stream: it and
  // everything after it come out as `Raw` frames.
  void feed(std::string_view bytes, std::vector<StreamFrame>& out);
  // Ends the stream. A stream too short for a single header is raw output and
  // comes out as one `Raw` frame. False when the stream ended inside a frame,
  // whose bytes are then dropped.
  bool finish(std::vector<StreamFrame>& out);
  // Bytes of a frame still waiting for the rest of it.
  std::size_t pending_bytes() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool raw_ = false;
  bool framed_ = false;  // a valid header has been seen
};

// The UTF-8 decoder of one stream: bytes in, valid text out, with a character
// whose bytes are split between two pushes put together.
class Utf8Carry {
 public:
  std::string push(std::string_view bytes);
  // What is still held (an unfinished character) as replacement characters.
  std::string finish();

 private:
  std::string pending_;
};

// Text of a multiplexed stream with both output streams interleaved in
// arrival order (the log as one text).
class StreamText {
 public:
  void push(const StreamFrame& frame);
  // The whole text; call once, after the last push.
  std::string finish();

 private:
  std::array<Utf8Carry, 4> carry_;
  std::string text_;
};

// Lines of a multiplexed stream: a line ends at a line feed (removed, with one
// carriage return right before it); text after the last line feed of a
// stream waits for the rest of its line in that stream's later frames.
class StreamLines {
 public:
  void push(const StreamFrame& frame);
  // Every line, the unfinished last line of each stream included (when not
  // empty); call once, after the last push.
  std::vector<std::string> finish();

 private:
  std::array<Utf8Carry, 4> carry_;
  std::array<std::string, 4> partial_;
  std::vector<std::string> lines_;
};

}  // namespace korvan::agent
