#pragma once
// Builds tar archives byte by byte for tests, so a test can write exactly the
// hostile headers it means to (names with "..", absolute names, links to
// anywhere, raw type flags, long names through PAX or GNU headers), and
// compresses them with gzip or zstd.

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan::registry::testing {

struct TarHeader {
  std::string name;
  char type = '0';
  std::string linkname;
  unsigned mode = 0644;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string mode_field;  // raw text for the mode field, overrides `mode` when set
};

class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& content, unsigned mode = 0644, unsigned uid = 0,
                   unsigned gid = 0) {
    return entry({name, '0', "", mode, uid, gid, ""}, content);
  }
  TarBuilder& dir(const std::string& name, unsigned mode = 0755, unsigned uid = 0, unsigned gid = 0) {
    return entry({name, '5', "", mode, uid, gid, ""}, "");
  }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    return entry({name, '2', target, 0777, 0, 0, ""}, "");
  }
  TarBuilder& hardlink(const std::string& name, const std::string& target) {
    return entry({name, '1', target, 0644, 0, 0, ""}, "");
  }
  TarBuilder& special(const std::string& name, char type) { return entry({name, type, "", 0644, 0, 0, ""}, ""); }
  TarBuilder& whiteout(const std::string& name) { return file(name, ""); }

  // A PAX extended header ('x') whose records apply to the next entry.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [k, v] : records) {
      std::string rec = " " + k + "=" + v + "\n";
      // The length prefix counts itself.
      std::size_t len = rec.size() + 1;
      while (std::to_string(len).size() + rec.size() != len) ++len;
      body += std::to_string(len) + rec;
    }
    return entry({"PaxHeaders/x", 'x', "", 0644, 0, 0, ""}, body);
  }
  // A GNU long-name header ('L') or long-link header ('K') for the next entry.
  TarBuilder& gnu_long(char type, const std::string& value) {
    return entry({"././@LongLink", type, "", 0644, 0, 0, ""}, value + '\0');
  }

  // Any header; names and link names longer than the fields are cut, as the
  // long-name headers above are meant to carry them.
  TarBuilder& entry(const TarHeader& h, const std::string& content) {
    char block[512] = {};
    std::memcpy(block, h.name.data(), std::min<std::size_t>(h.name.size(), 100));
    if (!h.mode_field.empty())
      std::memcpy(block + 100, h.mode_field.data(), std::min<std::size_t>(h.mode_field.size(), 8));
    else
      octal(block + 100, 8, h.mode);
    octal(block + 108, 8, h.uid);
    octal(block + 116, 8, h.gid);
    octal(block + 124, 12, content.size());
    octal(block + 136, 12, 1700000000);
    block[156] = h.type;
    std::memcpy(block + 157, h.linkname.data(), std::min<std::size_t>(h.linkname.size(), 100));
    std::memcpy(block + 257, "ustar", 6);
    std::memcpy(block + 263, "00", 2);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(block + 148, 8, "%06o", sum);
    block[155] = ' ';
    out_.append(block, 512);
    out_ += content;
    out_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }

  // The archive with its end-of-archive marker.
  std::string tar() const { return out_ + std::string(1024, '\0'); }
  // The archive without the marker, for appending raw bytes or truncating.
  const std::string& raw() const { return out_; }

 private:
  static void octal(char* field, std::size_t width, std::uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    std::memcpy(field, buf, width - 1);
  }
  std::string out_;
};

inline std::string gzip(const std::string& data, int level = 6) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Gzip of `zeros` zero bytes wrapped as one tar file entry, built without
// holding the uncompressed stream: a decompression bomb.
inline std::string gzip_bomb(const std::string& name, std::uint64_t zeros) {
  TarBuilder head;
  head.file(name, "");
  std::string header = head.raw().substr(0, 512);
  char size_field[12];
  std::snprintf(size_field, sizeof size_field, "%011llo", static_cast<unsigned long long>(zeros));
  std::memcpy(header.data() + 124, size_field, 12);
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(header.data() + 148, chk, 7);

  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<char> buf(1 << 16);
  std::string zero_block(1 << 20, '\0');
  auto pump = [&](const char* p, std::size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  pump(header.data(), header.size(), Z_NO_FLUSH);
  for (std::uint64_t left = zeros; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
    pump(zero_block.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  std::string tail(1024 + (512 - zeros % 512) % 512, '\0');
  pump(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

inline std::string zstd(const std::string& data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
  out.resize(n);
  return out;
}

}  // namespace korvan::registry::testing
