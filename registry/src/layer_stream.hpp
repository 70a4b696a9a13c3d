#pragma once
// Internal to the registry library: the decompressed byte stream of one
// layer. Gzip and zstd layers are inflated on a helper thread into a small
// ring of buffers (for zstd, views of the ring the decoder writes into), so decompression and file writing overlap the way a
// decompressor piped into tar does; plain layers are handed out as they are.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/src/error.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/unpack.hpp"

namespace korvan::registry {

// Where a layer's (compressed) bytes come from: `data` in memory, or, when
// `fd` is open, the file read piece by piece from its start (by offset, so
// the descriptor's own position does not matter).
struct LayerInput {
  ByteView data;
  int fd = -1;
};

class LayerStream {
 public:
  // `input` must outlive the stream. More than `max_bytes` of output is an
  // error (limit_exceeded() then answers true).
  LayerStream(LayerInput input, LayerCompression compression, std::uint64_t max_bytes);
  ~LayerStream();
  LayerStream(const LayerStream&) = delete;
  LayerStream& operator=(const LayerStream&) = delete;

  // The next chunk of decompressed bytes, valid until the next call; an empty
  // chunk at the end. A broken or truncated stream is an error whose message
  // names the cause.
  core::Result<ByteView> next();

  std::uint64_t bytes_out() const { return consumed_; }
  // The error next() reported, if any: the root cause when the tar reader
  // turns a failed read into a message of its own.
  const std::string& reported_error() const { return reported_; }
  bool limit_exceeded() const { return limit_exceeded_; }

 private:
  struct Chunk {
    std::vector<std::uint8_t> buf;  // its own memory (gzip), or empty
    std::uint8_t* data = nullptr;   // where its bytes are
    std::size_t size = 0;
  };
  void produce_gzip();
  void produce_gzip_zlib();
  void produce_zstd();
  // Producer side: a free buffer to fill, or nullptr once the consumer left.
  Chunk* take_free();
  // Producer side: waits until the consumer has given every chunk back;
  // false once it left.
  bool take_all_free();
  void push_full(Chunk* c);
  void finish(std::string error);
  // The next piece of input (empty at its end), valid until the next call;
  // an error names a failed read.
  core::Result<ByteView> read_input();

  LayerInput input_;
  std::uint64_t input_offset_ = 0;
  bool input_done_ = false;
  std::vector<std::uint8_t> input_buf_;
  std::uint8_t carry_[2] = {0, 0};  // a gzip magic split across two pieces
  LayerCompression compression_;
  std::uint64_t max_bytes_;
  std::uint64_t consumed_ = 0;
  bool limit_exceeded_ = false;
  bool plain_done_ = false;
  bool at_cap_ = false;
  std::string reported_;

  std::vector<Chunk> chunks_;
  // Zstd: the ring blocks are decoded into (see produce_zstd).
  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t ring_size_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk*> free_;
  std::deque<Chunk*> full_;
  Chunk* held_ = nullptr;  // handed to the consumer, returned on the next call
  bool done_ = false;      // producer finished (error_ set on failure)
  bool stop_ = false;      // consumer gone
  std::string error_;
  std::thread worker_;
};

}  // namespace korvan::registry
