#include "agent/src/runtimes/docker_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::agent {
namespace {

std::string frame(int stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + std::string(payload);
}

// Feeds `wire` cut at `cuts` (byte offsets) and collects text, lines and frames.
struct Decoded {
  std::string text;
  std::vector<std::string> lines;
  std::vector<StreamFrame> frames;
  bool complete = true;
};
Decoded decode(const std::string& wire, const std::vector<std::size_t>& cuts) {
  FrameDecoder decoder;
  StreamText text;
  StreamLines lines;
  Decoded out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(wire.size());
  for (std::size_t i = 0; i <= ends.size(); ++i) {
    std::vector<StreamFrame> frames;
    if (i < ends.size()) {
      decoder.feed(std::string_view(wire).substr(from, ends[i] - from), frames);
      from = ends[i];
    } else {
      out.complete = decoder.finish(frames);
    }
    for (auto& f : frames) {
      text.push(f);
      lines.push(f);
      out.frames.push_back(std::move(f));
    }
  }
  out.text = text.finish();
  out.lines = lines.finish();
  return out;
}

// Every way of cutting a stream into two reads gives the same frames, text
// and lines: the cut may fall in a header, a payload, a character or a line.
TEST(DockerFrames, EveryCutGivesTheSameResult) {
  struct Case {
    const char* name;
    std::string wire;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  const Case cases[] = {
      {"two streams", frame(1, "hello\n") + frame(2, "oops\n"), "hello\noops\n", {"hello", "oops"}},
      {"carriage returns and empty lines", frame(1, "a\r\n\nb"), "a\r\n\nb", {"a", "", "b"}},
      {"a lone line feed is one empty line", frame(1, "\n"), "\n", {""}},
      {"a line over two frames is one line", frame(1, "par") + frame(1, "tial\n"), "partial\n", {"partial"}},
      {"lines complete per stream", frame(1, "out-") + frame(2, "err\n") + frame(1, "line\n"),
       "out-err\nline\n", {"err", "out-line"}},
      {"a character over two frames", frame(1, euro.substr(0, 1)) + frame(1, euro.substr(1) + "\n"),
       euro + "\n", {euro}},
      {"a four-byte character over three frames",
       frame(2, clef.substr(0, 2)) + frame(2, clef.substr(2, 1)) + frame(2, clef.substr(3)), clef, {clef}},
      {"an invalid byte", frame(1, "a\xFF" "b"), "a\xEF\xBF\xBD" "b", {"a\xEF\xBF\xBD" "b"}},
      {"a character cut off by the end", frame(1, "x" + euro.substr(0, 2)), "x\xEF\xBF\xBD\xEF\xBF\xBD",
       {"x\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a lead byte before ASCII", frame(1, "\xE2" "a"), "\xEF\xBF\xBD" "a", {"\xEF\xBF\xBD" "a"}},
      {"an empty frame adds nothing", frame(1, "") + frame(1, "z"), "z", {"z"}},
      {"no output", "", "", {}},
      {"a raw stream is kept as is", "plain terminal output\n", "plain terminal output\n",
       {"plain terminal output"}},
      {"a raw stream shorter than a header", "hi\n", "hi\n", {"hi"}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      auto got = decode(c.wire, {cut});
      EXPECT_EQ(got.text, c.text);
      EXPECT_EQ(got.lines, c.lines);
    }
    SCOPED_TRACE(std::string(c.name) + ", one byte per read");
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.wire.size(); ++i) every.push_back(i);
    auto got = decode(c.wire, every);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.lines, c.lines);
  }
}

TEST(DockerFrames, FramesKeepTheirStreamAndWaitForTheirPayload) {
  FrameDecoder decoder;
  std::vector<StreamFrame> out;
  const std::string wire = frame(0, "in") + frame(1, "out") + frame(2, "err");
  decoder.feed(std::string_view(wire).substr(0, 12), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (StreamFrame{StreamKind::Stdin, "in"}));
  EXPECT_EQ(decoder.pending_bytes(), 2u) << "the stdout frame's first header bytes wait";
  decoder.feed(std::string_view(wire).substr(12), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], (StreamFrame{StreamKind::Stdout, "out"}));
  EXPECT_EQ(out[2], (StreamFrame{StreamKind::Stderr, "err"}));
  EXPECT_EQ(decoder.pending_bytes(), 0u);

  // A header with a stream number above 2 (or non-zero padding) after good
  // frames: the framing is lost and the rest is raw bytes.
  FrameDecoder broken;
  std::vector<StreamFrame> got;
  std::string bad = frame(1, "ok") + std::string("\x07\0\0\0\0\0\0\x01x", 9);
  broken.feed(bad, got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stream, StreamKind::Stdout);
  EXPECT_EQ(got[1].stream, StreamKind::Raw);
  EXPECT_EQ(got[1].payload.size(), 9u);

  // A stream that ends inside a frame says so; the frames before it stand.
  auto cut_short = decode(frame(1, "whole\n") + frame(1, "trunc").substr(0, 10), {});
  EXPECT_FALSE(cut_short.complete);
  EXPECT_EQ(cut_short.lines, std::vector<std::string>{"whole"});
}

}  // namespace
}  // namespace korvan::agent
