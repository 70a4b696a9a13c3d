#include "registry/src/layer_stream.hpp"

#include <zlib.h>
#include <zstd.h>

#ifdef KORVAN_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <climits>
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
template <class Read>
class GzipInput {
 public:
  GzipInput(Read read, std::uint8_t (&carry)[2]) : read_(std::move(read)), carry_(carry) {}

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
  std::string& error() { return error_; }

 private:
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
  std::uint8_t (&carry_)[2];
  const std::uint8_t* in_ = nullptr;
  std::size_t left_ = 0;
  bool end_ = false;
  std::string error_;
};
}  // namespace

LayerStream::LayerStream(LayerInput input, LayerCompression compression, std::uint64_t max_bytes)
    : input_(input), compression_(compression), max_bytes_(max_bytes) {
  if (compression_ == LayerCompression::None) return;
  chunks_.resize(kChunkCount);
  for (auto& c : chunks_) {
    c.buf.resize(kChunkSize);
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
    return ByteView(held_->buf.data(), size);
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

void LayerStream::produce_zstd() {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) {
    finish("zstd decompression failed: decoder could not be set up");
    return;
  }
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool in_end = false;
  // The decoder's last answer: 0 once a frame is complete and flushed.
  std::size_t last = 1;
  std::string error;
  bool finished = false;
  while (!finished && error.empty()) {
    Chunk* c = take_free();
    if (c == nullptr) break;
    ZSTD_outBuffer out{c->buf.data(), c->buf.size(), 0};
    while (out.pos < out.size) {
      if (in.pos == in.size && !in_end) {
        auto piece = read_input();
        if (!piece) {
          error = piece.error().message();
          break;
        }
        in_end = piece->empty();
        if (!in_end) in = ZSTD_inBuffer{piece->data(), piece->size(), 0};
      }
      if (in.pos == in.size && in_end && last == 0) {
        finished = true;
        break;
      }
      const std::size_t before = out.pos;
      std::size_t r = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(r)) {
        error = std::string("corrupt zstd stream: ") + ZSTD_getErrorName(r);
        break;
      }
      last = r;
      if (in.pos == in.size && in_end) {
        if (r == 0) {
          finished = true;
          break;
        }
        if (out.pos == before) {
          error = "unexpected end of zstd stream";
          break;
        }
      }
    }
    c->size = out.pos;
    push_full(c);
  }
  ZSTD_freeDCtx(dctx);
  finish(std::move(error));
}

}  // namespace korvan::registry
