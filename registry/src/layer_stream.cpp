#include "registry/src/layer_stream.hpp"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // the buffer-less decoder, to decode into our own ring
#include <zstd.h>
#include <zstd_errors.h>

#ifdef KORVAN_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#ifdef KORVAN_HAVE_ISAL
#include "core/src/shared_library.hpp"
#include "observability/src/log.hpp"
#endif

namespace korvan::registry {

namespace {
// Large enough that handing chunks between threads costs nothing measurable,
// small enough to stay in the caches of both cores.
constexpr std::size_t kChunkSize = 1 << 20;
constexpr std::size_t kChunkCount = 6;
// Pieces read from a layer file.
constexpr std::size_t kInputChunk = 1 << 20;

// The compressed input of a gzip decoder (ISA-L's or zlib's; both keep a
// byte pointer and a 32-bit count). Pieces read from the layer are handed to
// the decoder's window once it has taken the previous one. After a member,
// a gzip magic split across two pieces is joined in `carry`, so that a
// following member is told from trailing padding.
// A layer's compressed input, read a piece at a time: the unread bytes of
// the current piece, whether the input has ended, and the first failure.
class InputPieces {
 public:
  using Read = std::function<core::Result<ByteView>()>;
  explicit InputPieces(Read read) : read_(std::move(read)) {}
  std::string& error() { return error_; }

 protected:
  // Reads the next piece in place of the used-up one; false on a failure
  // (a piece of no bytes is the end: end_ is then set).
  bool read_piece() {
    auto piece = read_();
    if (!piece) {
      error_ = piece.error().message();
      return false;
    }
    in_ = piece->data();
    left_ = piece->size();
    end_ = left_ == 0;
    return true;
  }

  Read read_;
  const std::uint8_t* in_ = nullptr;
  std::size_t left_ = 0;
  bool end_ = false;
  std::string error_;
};

class GzipInput : public InputPieces {
 public:
  GzipInput(Read read, std::uint8_t (&carry)[2]) : InputPieces(std::move(read)), carry_(carry) {}

  // Refills an empty window. False on a read failure (see error()).
  bool refill(std::uint8_t*& next_in, std::uint32_t& avail_in) {
    if (avail_in != 0) return true;
    if (left_ == 0 && !end_ && !read_piece()) return false;
    if (left_ > 0) {
      auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left_, UINT32_MAX));
      next_in = const_cast<std::uint8_t*>(in_);
      avail_in = n;
      in_ += n;
      left_ -= n;
    }
    return true;
  }

  // At the end of a member: true when another member starts in the window.
  // False too on a read failure (see error()).
  bool member_follows(std::uint8_t*& next_in, std::uint32_t& avail_in) {
    if (!refill(next_in, avail_in)) return false;
    if (avail_in == 1 && left_ == 0 && !end_ && next_in[0] == 0x1f) {
      // A member's magic split across two pieces: read on before deciding.
      const std::uint8_t first = next_in[0];
      if (!read_piece()) return false;
      if (!end_ && in_[0] == 0x8b) {
        carry_[0] = first;
        carry_[1] = 0x8b;
        next_in = carry_;
        avail_in = 2;
        ++in_;
        --left_;
      }
    }
    return avail_in >= 2 && next_in[0] == 0x1f && next_in[1] == 0x8b;
  }

  // The window is empty and nothing more is to come.
  bool exhausted(std::uint32_t avail_in) const { return avail_in == 0 && left_ == 0 && end_; }

 private:
  std::uint8_t (&carry_)[2];
};
}  // namespace

LayerStream::LayerStream(LayerInput input, LayerCompression compression, std::uint64_t max_bytes)
    : input_(input), compression_(compression), max_bytes_(max_bytes) {
  if (compression_ == LayerCompression::None) return;
  chunks_.resize(kChunkCount);
  for (auto& c : chunks_) {
    // Zstd chunks are views of the decoder's ring (see produce_zstd).
    if (compression_ == LayerCompression::Gzip) {
      c.buf.resize(kChunkSize);
      c.data = c.buf.data();
    }
    free_.push_back(&c);
  }
  worker_ = std::thread([this] {
    if (compression_ == LayerCompression::Gzip)
      produce_gzip();
    else
      produce_zstd();
  });
}

LayerStream::~LayerStream() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

core::Result<ByteView> LayerStream::read_input() {
  if (input_done_) return ByteView{};
  if (input_.fd < 0) {
    input_done_ = true;
    return input_.data;
  }
  if (input_buf_.empty()) input_buf_.resize(kInputChunk);
  for (;;) {
    ssize_t r = ::pread(input_.fd, input_buf_.data(), input_buf_.size(), static_cast<off_t>(input_offset_));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno).with_context("failed to read layer");
    }
    if (r == 0) input_done_ = true;
    input_offset_ += static_cast<std::uint64_t>(r);
    return ByteView(input_buf_.data(), static_cast<std::size_t>(r));
  }
}

core::Result<ByteView> LayerStream::next() {
  if (at_cap_) {
    limit_exceeded_ = true;
    reported_ = "layer unpacks to more than " + std::to_string(max_bytes_) + " bytes";
    return core::Error::make(reported_);
  }
  if (compression_ == LayerCompression::None) {
    if (plain_done_) return ByteView{};
    auto piece = read_input();
    if (!piece) {
      reported_ = piece.error().message();
      return std::move(piece).error();
    }
    if (piece->empty()) {
      plain_done_ = true;
      return ByteView{};
    }
    std::size_t size = piece->size();
    if (size > max_bytes_ - consumed_) {
      size = static_cast<std::size_t>(max_bytes_ - consumed_);
      at_cap_ = true;
    }
    consumed_ += size;
    return piece->first(size);
  }
  std::unique_lock lock(mu_);
  if (held_ != nullptr) {
    free_.push_back(held_);
    held_ = nullptr;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return !full_.empty() || done_; });
  if (!full_.empty()) {
    held_ = full_.front();
    full_.pop_front();
    std::size_t size = held_->size;
    // Hand out bytes up to the cap exactly; the read after that fails.
    if (size > max_bytes_ - consumed_) {
      size = static_cast<std::size_t>(max_bytes_ - consumed_);
      at_cap_ = true;
    }
    consumed_ += size;
    return ByteView(held_->data, size);
  }
  if (!error_.empty()) {
    reported_ = error_;
    return core::Error::make(error_);
  }
  return ByteView{};
}

LayerStream::Chunk* LayerStream::take_free() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty() || stop_; });
  if (stop_) return nullptr;
  Chunk* c = free_.back();
  free_.pop_back();
  return c;
}

bool LayerStream::take_all_free() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_.size() == chunks_.size() || stop_; });
  return !stop_;
}

void LayerStream::push_full(Chunk* c) {
  {
    std::lock_guard lock(mu_);
    // An empty chunk would read as the end of the stream.
    if (c->size == 0)
      free_.push_back(c);
    else
      full_.push_back(c);
  }
  cv_.notify_all();
}

void LayerStream::finish(std::string error) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

#ifdef KORVAN_HAVE_ISAL
namespace {

// ISA-L, loaded the first time a gzip layer is read: linked, it cost every
// start of the program (most of which read no layer) a library and some 200
// symbol lookups. Null functions when it cannot be loaded: zlib reads the
// layer then.
struct Isal {
  decltype(&isal_inflate_init) inflate_init = nullptr;
  decltype(&isal_inflate_reset) inflate_reset = nullptr;
  decltype(&isal_inflate) inflate = nullptr;
};

const Isal& isal() {
  static const Isal loaded = [] {
    Isal f;
    auto status = core::SharedLibrary::load("libisal.so.2", {{"isal_inflate_init", f.inflate_init},
                                                             {"isal_inflate_reset", f.inflate_reset},
                                                             {"isal_inflate", f.inflate}});
    if (!status)
      KORVAN_DEBUG("korvan_registry::layer_stream", "Gzip layers are read with zlib",
                   {{"error", status.error().message()}});
    return f;
  }();
  return loaded;
}

std::string isal_error_text(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return "invalid data";
  }
}

}  // namespace

// ISA-L's inflater: the same stream rules as the zlib path below (several
// gzip members make one stream, anything else after a member is padding),
// at about twice zlib's speed.
void LayerStream::produce_gzip() {
  const Isal& lib = isal();
  if (!lib.inflate) {
    produce_gzip_zlib();
    return;
  }
  auto st = std::make_unique<inflate_state>();
  lib.inflate_init(st.get());
  st->crc_flag = ISAL_GZIP;
  GzipInput input([this] { return read_input(); }, carry_);
  std::string& error = input.error();
  bool finished = false;
  while (!finished && error.empty()) {
    Chunk* c = take_free();
    if (c == nullptr) break;
    st->next_out = c->buf.data();
    st->avail_out = static_cast<std::uint32_t>(c->buf.size());
    while (st->avail_out > 0) {
      if (!input.refill(st->next_in, st->avail_in)) break;
      int ret = lib.inflate(st.get());
      if (ret < 0 || ret == ISAL_NEED_DICT) {
        error = "corrupt gzip stream: " + isal_error_text(ret);
        break;
      }
      if (st->block_state == ISAL_BLOCK_FINISH) {
        if (input.member_follows(st->next_in, st->avail_in)) {
          std::uint8_t* next_in = st->next_in;
          std::uint32_t avail_in = st->avail_in;
          std::uint8_t* next_out = st->next_out;
          std::uint32_t avail_out = st->avail_out;
          lib.inflate_reset(st.get());
          st->crc_flag = ISAL_GZIP;
          st->next_in = next_in;
          st->avail_in = avail_in;
          st->next_out = next_out;
          st->avail_out = avail_out;
          continue;
        }
        if (!error.empty()) break;
        finished = true;
        break;
      }
      if (st->avail_out > 0 && input.exhausted(st->avail_in)) {
        error = "unexpected end of gzip stream";
        break;
      }
    }
    c->size = c->buf.size() - st->avail_out;
    push_full(c);
  }
  finish(std::move(error));
}
#else
void LayerStream::produce_gzip() { produce_gzip_zlib(); }
#endif

void LayerStream::produce_gzip_zlib() {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip header and trailer around raw deflate.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    finish("gzip decoder could not be set up");
    return;
  }
  GzipInput input([this] { return read_input(); }, carry_);
  std::string& error = input.error();
  bool finished = false;
  while (!finished && error.empty()) {
    Chunk* c = take_free();
    if (c == nullptr) break;
    zs.next_out = c->buf.data();
    zs.avail_out = static_cast<uInt>(c->buf.size());
    while (zs.avail_out > 0) {
      if (!input.refill(zs.next_in, zs.avail_in)) break;
      int ret = inflate(&zs, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        // Concatenated gzip members form one stream; anything else after the
        // first member is trailing padding and is ignored.
        if (input.member_follows(zs.next_in, zs.avail_in)) {
          inflateReset(&zs);
          continue;
        }
        if (!error.empty()) break;
        finished = true;
        break;
      }
      if (ret == Z_BUF_ERROR && input.exhausted(zs.avail_in)) {
        error = "unexpected end of gzip stream";
        break;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        error = std::string("corrupt gzip stream: ") + (zs.msg != nullptr ? zs.msg : "invalid data");
        break;
      }
    }
    c->size = c->buf.size() - zs.avail_out;
    push_full(c);
  }
  inflateEnd(&zs);
  finish(std::move(error));
}

namespace {

// The compressed input of the zstd decoder, which takes each frame header,
// block and checksum whole: what a piece of the layer holds is handed out in
// place, and only what spans two pieces is joined.
class ZstdInput : public InputPieces {
 public:
  using InputPieces::InputPieces;

  // The next `n` bytes, valid until the next call; nullptr when the input
  // ends first or a read fails (see error()).
  const std::uint8_t* take(std::size_t n) {
    if (left_ >= n) return advance(n);
    joined_.clear();
    for (;;) {
      const std::size_t k = std::min(n - joined_.size(), left_);
      joined_.insert(joined_.end(), in_, in_ + k);
      advance(k);
      if (joined_.size() == n) return joined_.data();
      if (!next_piece()) return nullptr;
    }
  }

  // Passes over `n` bytes without keeping them. False when the input ends
  // first or a read fails.
  bool skip(std::uint64_t n) {
    for (;;) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
      advance(k);
      n -= k;
      if (n == 0) return true;
      if (!next_piece()) return false;
    }
  }

  // Whether a byte is left, reading on when the piece is used up. False too
  // on a read failure.
  bool more() { return left_ > 0 || next_piece(); }

 private:
  const std::uint8_t* advance(std::size_t n) {
    const std::uint8_t* p = in_;
    in_ += n;
    left_ -= n;
    return p;
  }
  // A piece with bytes in place of the used-up one; false at the end or on
  // a failure, and ever after.
  bool next_piece() { return !end_ && error_.empty() && read_piece() && !end_; }

  std::vector<std::uint8_t> joined_;
};

// What the decoder allows a frame's window to be, as the streaming decoder's
// default does (128 MiB): a larger one is refused before memory is taken.
constexpr std::uint64_t kMaxZstdWindow = std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

}  // namespace

// Blocks are decoded straight into a ring that the chunks handed out are
// views of, not into the decoder's own window and copied out from there. The
// ring keeps the frame's window plus every chunk that may be out (being
// filled, queued or held), so a block never lands on bytes that are still
// referred to: what it overwrites was decoded more than both ago. The ring
// belongs to the stream, so chunks still queued at the end stay valid.
void LayerStream::produce_zstd() {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) {
    finish("zstd decompression failed: decoder could not be set up");
    return;
  }
  ZstdInput input([this] { return read_input(); });
  std::string& error = input.error();
  std::size_t pos = 0;     // where the next block goes
  Chunk* c = nullptr;      // being filled; its bytes end at ring + pos
  bool stopped = false;    // the consumer left
  auto push_current = [&] {
    if (c != nullptr) push_full(c);
    c = nullptr;
  };
  // Room for the frame's window: a ring too small is replaced once every
  // chunk is back.
  auto make_room = [&](std::uint64_t window) {
    const std::uint64_t need = std::max<std::uint64_t>(window, 1 << 10) + kChunkCount * kChunkSize +
                               2 * ZSTD_BLOCKSIZE_MAX + 64;
    if (ring_size_ >= need) return true;
    push_current();
    if (!take_all_free()) return false;
    ring_.reset();
    ring_.reset(new std::uint8_t[need]);
    ring_size_ = static_cast<std::size_t>(need);
    pos = 0;
    return true;
  };
  std::size_t frames = 0;
  while (!stopped && error.empty()) {
    // The stream may end between frames, after the first.
    if (!input.more()) {
      if (error.empty() && frames == 0) error = "unexpected end of zstd stream";
      break;
    }
    ZSTD_decompressBegin(dctx.get());
    std::uint8_t header[ZSTD_FRAMEHEADERSIZE_MAX];
    std::size_t header_len = 0;
    std::size_t block_max = ZSTD_BLOCKSIZE_MAX;
    bool header_known = false;
    bool skip_header_read = false;
    for (;;) {
      const std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx.get());
      if (need == 0) break;
      const ZSTD_nextInputType_e type = ZSTD_nextInputType(dctx.get());
      if (type == ZSTDnit_skippableFrame && skip_header_read) {
        // Its content is passed over here, never held.
        if (!input.skip(need) && error.empty()) error = "unexpected end of zstd stream";
        break;
      }
      if (type == ZSTDnit_blockHeader && !header_known) {
        ZSTD_frameHeader fh{};
        if (ZSTD_getFrameHeader(&fh, header, header_len) != 0) {
          error = "corrupt zstd stream: frame header not understood";
          break;
        }
        if (fh.windowSize > kMaxZstdWindow) {
          error = std::string("corrupt zstd stream: ") + ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge);
          break;
        }
        block_max = std::max<std::size_t>(fh.blockSizeMax, 1);
        header_known = true;
        if (!make_room(fh.windowSize)) {
          stopped = true;
          break;
        }
      }
      std::uint8_t* dst = ring_ ? ring_.get() + pos : nullptr;
      std::size_t capacity = 0;
      if (type == ZSTDnit_block || type == ZSTDnit_lastBlock) {
        if (c != nullptr && c->size + block_max > kChunkSize) push_current();
        if (ring_size_ - pos < block_max) {
          push_current();
          pos = 0;
        }
        if (c == nullptr) {
          c = take_free();
          if (c == nullptr) {
            stopped = true;
            break;
          }
          c->data = ring_.get() + pos;
          c->size = 0;
        }
        dst = ring_.get() + pos;
        capacity = block_max;
      }
      const std::uint8_t* src = input.take(need);
      if (src == nullptr) {
        if (error.empty()) error = "unexpected end of zstd stream";
        break;
      }
      if (type == ZSTDnit_frameHeader && header_len + need <= sizeof header) {
        std::memcpy(header + header_len, src, need);
        header_len += need;
      }
      if (type == ZSTDnit_skippableFrame) skip_header_read = true;
      const std::size_t r = ZSTD_decompressContinue(dctx.get(), dst, capacity, src, need);
      if (ZSTD_isError(r)) {
        error = std::string("corrupt zstd stream: ") + ZSTD_getErrorName(r);
        break;
      }
      pos += r;
      if (c != nullptr) c->size += r;
    }
    ++frames;
  }
  push_current();
  finish(std::move(error));
}

}  // namespace korvan::registry
