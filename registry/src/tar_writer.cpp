#include "registry/src/tar_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::uint64_t kOctalSizeLimit = 1ull << 33;  // 11 octal digits hold less than 8 GiB

core::Status write_fd(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("failed to write archive", errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return core::ok();
}

}  // namespace

core::Result<std::array<std::uint8_t, 512>> tar_header(std::string_view name, std::uint64_t size) {
  if (name.size() > 100) {
    return core::Error::make("tar entry name longer than 100 bytes: " + std::string(name));
  }
  std::array<std::uint8_t, 512> h{};
  std::memcpy(h.data(), name.data(), name.size());
  std::memcpy(h.data() + 100, "0000644", 8);
  if (size < kOctalSizeLimit) {
    std::snprintf(reinterpret_cast<char*>(h.data() + 124), 12, "%011llo", static_cast<unsigned long long>(size));
  } else {
    // GNU base-256: big-endian in the low bytes, top bit of the first byte set.
    std::uint64_t v = size;
    for (int i = 11; i >= 4; --i) {
      h[124 + i] = static_cast<std::uint8_t>(v & 0xff);
      v >>= 8;
    }
    h[124] = 0x80;
  }
  std::memcpy(h.data() + 136, "00000000000", 12);
  h[156] = 0;
  std::memcpy(h.data() + 257, "ustar ", 6);
  h[263] = ' ';
  h[264] = 0;
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  std::snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%07o", sum);
  return h;
}

struct TarWriter::Impl {
  int fd = -1;
  bool gzip = false;
  z_stream z{};
  bool z_open = false;
  std::uint32_t crc = 0;
  std::uint64_t raw_len = 0;
  std::uint64_t out_len = 0;
  std::uint64_t entry_left = 0;
  std::uint64_t entry_size = 0;
  bool in_entry = false;
  std::vector<std::uint8_t> zbuf = std::vector<std::uint8_t>(1 << 17);

  core::Status emit(const std::uint8_t* data, size_t size) {
    out_len += size;
    return write_fd(fd, data, size);
  }

  core::Status deflate_some(const std::uint8_t* data, size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = zbuf.data();
      z.avail_out = static_cast<uInt>(zbuf.size());
      int rc = ::deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return core::Error::make("gzip compression failed");
      size_t produced = zbuf.size() - z.avail_out;
      if (produced > 0) KORVAN_TRY(emit(zbuf.data(), produced));
      if (flush == Z_FINISH && rc == Z_STREAM_END) break;
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return core::ok();
  }

  core::Status raw(const std::uint8_t* data, size_t size) {
    if (!gzip) return emit(data, size);
    // zlib takes at most 4 GiB per call.
    while (size > 0) {
      size_t part = std::min<size_t>(size, 1u << 30);
      crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(part)));
      raw_len += part;
      KORVAN_TRY(deflate_some(data, part, Z_NO_FLUSH));
      data += part;
      size -= part;
    }
    return core::ok();
  }

  ~Impl() {
    if (z_open) ::deflateEnd(&z);
  }
};

TarWriter::TarWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarWriter::~TarWriter() = default;

core::Result<std::unique_ptr<TarWriter>> TarWriter::create(int fd, bool gzip) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->gzip = gzip;
  if (gzip) {
    // Raw deflate with a header and trailer of our own: zlib's gzip wrapper
    // would record the operating system it runs on.
    if (::deflateInit2(&impl->z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return core::Error::make("gzip compression could not start");
    }
    impl->z_open = true;
    impl->crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    static constexpr std::uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
    KORVAN_TRY(impl->emit(kHeader, sizeof kHeader));
  }
  return std::unique_ptr<TarWriter>(new TarWriter(std::move(impl)));
}

core::Status TarWriter::begin_entry(std::string_view name, std::uint64_t size) {
  if (impl_->in_entry) return core::Error::make("tar entry started before the previous one ended");
  auto header = KORVAN_TRY(tar_header(name, size));
  KORVAN_TRY(impl_->raw(header.data(), header.size()));
  impl_->in_entry = true;
  impl_->entry_left = size;
  impl_->entry_size = size;
  return core::ok();
}

core::Status TarWriter::write_data(std::span<const std::uint8_t> data) {
  if (!impl_->in_entry || data.size() > impl_->entry_left) {
    return core::Error::make("tar entry data longer than its header says");
  }
  impl_->entry_left -= data.size();
  return impl_->raw(data.data(), data.size());
}

core::Status TarWriter::end_entry() {
  if (!impl_->in_entry || impl_->entry_left != 0) {
    return core::Error::make("tar entry data shorter than its header says");
  }
  impl_->in_entry = false;
  static const std::array<std::uint8_t, 512> kZero{};
  size_t pad = (512 - impl_->entry_size % 512) % 512;
  return impl_->raw(kZero.data(), pad);
}

core::Status TarWriter::append(std::string_view name, std::span<const std::uint8_t> data) {
  KORVAN_TRY(begin_entry(name, data.size()));
  KORVAN_TRY(write_data(data));
  return end_entry();
}

core::Status TarWriter::finish() {
  if (impl_->in_entry) return core::Error::make("tar archive finished inside an entry");
  static const std::array<std::uint8_t, 1024> kEnd{};
  KORVAN_TRY(impl_->raw(kEnd.data(), kEnd.size()));
  if (impl_->gzip) {
    KORVAN_TRY(impl_->deflate_some(nullptr, 0, Z_FINISH));
    std::uint8_t trailer[8];
    std::uint32_t len = static_cast<std::uint32_t>(impl_->raw_len);
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<std::uint8_t>(impl_->crc >> (8 * i));
      trailer[4 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    }
    KORVAN_TRY(impl_->emit(trailer, sizeof trailer));
  }
  return core::ok();
}

std::uint64_t TarWriter::bytes_out() const { return impl_->out_len; }

}  // namespace korvan::registry
