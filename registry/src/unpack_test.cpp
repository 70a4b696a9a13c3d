#include "registry/src/unpack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "observability/testing/log_capture.hpp"
#include "registry/src/errors.hpp"
#include "registry/testing/tar_builder.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;
using korvan::registry::testing::TarBuilder;
using Tree = std::map<std::string, std::string>;

constexpr const char* kTar = "application/vnd.oci.image.layer.v1.tar";
constexpr const char* kTarGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr const char* kTarZstd = "application/vnd.oci.image.layer.v1.tar+zstd";

Layer plain(const TarBuilder& t) {
  auto s = t.tar();
  return Layer{Bytes(s.begin(), s.end()), kTar};
}
Layer raw_layer(const std::string& s, const char* media_type) { return Layer{Bytes(s.begin(), s.end()), media_type}; }

// File content as the snapshot shows it: short content verbatim, long
// content by its length.
std::string describe(const std::string& content) {
  return content.size() <= 64 ? "f:" + content : "f:#" + std::to_string(content.size());
}

// Every entry below `dir` (links not followed): "d" for a directory,
// "l:<target>" for a link, "f:<content>" for a file.
Tree snapshot(const fs::path& dir) {
  Tree out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    auto st = fs::symlink_status(it->path());
    if (fs::is_symlink(st))
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      out[rel] = "d";
    else
      out[rel] = describe(korvan::testing::read_file(it->path()));
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A scratch area: the root to unpack into, and beside it an "outside"
// directory that no layer may touch.
struct Scratch {
  korvan::testing::TempDir base;
  fs::path root = base / "root";
  fs::path outside = base / "outside";
  Scratch() {
    korvan::testing::write_file(outside / "secret", "outside-secret");
    fs::create_directories(outside / "sub");
  }
  // Everything in the scratch area except the root.
  Tree around() const {
    Tree t = snapshot(base.path());
    for (auto it = t.begin(); it != t.end();) it = it->first.starts_with("root") ? t.erase(it) : std::next(it);
    return t;
  }
};

// Host files the corpus aims at; compared before and after.
struct HostGuard {
  std::map<std::string, std::string> before;
  HostGuard() {
    for (const char* p : {"/etc/passwd", "/etc/shadow", "/etc/hostname"}) before[p] = read(p);
  }
  static std::string read(const char* p) {
    struct stat st {};
    if (::lstat(p, &st) != 0) return "absent";
    std::string content = fs::is_regular_file(p) ? korvan::testing::read_file(p) : "";
    return std::to_string(st.st_nlink) + ":" + std::to_string(st.st_mode) + ":" + content;
  }
  void check() {
    for (auto& [p, v] : before) {
      EXPECT_EQ(read(p.c_str()), v) << "host file changed: " << p;
    }
    EXPECT_FALSE(fs::exists("/etc/korvan-probe"));
  }
};

struct CorpusCase {
  std::string name;
  std::function<std::vector<Layer>(const Scratch&)> layers;
  Tree want = {};      // the root afterwards, exactly
  std::string error = {};  // expected message ("{root}" stands for the root); empty: success
  UnpackLimits limits = {};
};

std::string substitute(std::string s, const std::string& name, const std::string& value) {
  for (auto pos = s.find(name); pos != std::string::npos; pos = s.find(name, pos + value.size()))
    s.replace(pos, name.size(), value);
  return s;
}

Tree substitute(const Tree& t, const std::string& name, const std::string& value) {
  Tree out;
  for (const auto& [k, v] : t) out[k] = substitute(v, name, value);
  return out;
}

void run_cases(const std::vector<CorpusCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    HostGuard host;
    Tree around = s.around();
    LayerUnpacker unpacker(s.root, c.limits);
    core::Status st;
    for (const auto& layer : c.layers(s)) {
      st = unpacker.unpack_layer_blocking(layer.data, layer.media_type);
      if (!st) break;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().flat();
    } else {
      ASSERT_FALSE(st.has_value());
      std::string want = substitute(c.error, "{root}", s.root.string());
      if (want.ends_with('*')) {
        EXPECT_TRUE(st.error().message().starts_with(want.substr(0, want.size() - 1))) << st.error().message();
      } else {
        EXPECT_EQ(st.error().message(), want);
      }
      EXPECT_TRUE(st.error().has(Errc::RegistryCache));
      EXPECT_TRUE(st.error().has(Errc::CacheIo) || st.error().has(Errc::CacheCorrupted)) << st.error().flat();
      // The causes classify the failure without naming the entry again.
      auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
      };
      const std::string flat = st.error().flat();
      EXPECT_EQ(count(flat, s.root.string()), count(st.error().message(), s.root.string())) << flat;
      if (st.error().message().starts_with("cache error: IO error: failed to ")) {
        const std::string step = st.error().message().substr(22, 20);
        EXPECT_EQ(count(flat, step), 1u) << flat;
      }
    }
    Tree got = snapshot(s.root);
    Tree want = substitute(c.want, "{outside}", s.outside.string());
    // "*" accepts any content, for files a failure leaves half written.
    for (auto& [k, v] : want)
      if (v == "*" && got.contains(k)) v = got[k];
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.around(), around) << "something outside the root changed";
    host.check();
  }
}

// ---------------------------------------------------------------------------
// Hostile layers: nothing lands outside the root and nothing outside changes.

TEST(UnpackCorpus, NamesThatLeaveTheRootAreSkipped) {
  run_cases({
      {"dot-dot and absolute names",
       [](const Scratch& s) {
         return std::vector{plain(TarBuilder()
                                      .file("../escape", "x")
                                      .file("a/../../escape2", "x")
                                      .file("a/../.wh.b", "")
                                      .file((s.outside / "abs").string(), "x")
                                      .file("/etc/korvan-probe", "x")
                                      .file("./etc/passwd", "root:x:0:0")
                                      .dir("../up")
                                      .symlink("../lnk", "/")
                                      .file("ok", "y"))};
       },
       {{"etc", "d"}, {"etc/passwd", "f:root:x:0:0"}, {"ok", "f:y"}}},
      {"a PAX path overrides a harmless ustar name",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().pax({{"path", "../../pax-escape"}}).file("innocent", "x").file("z", ""))};
       },
       {{"z", "f:"}}},
      {"a GNU long name cannot climb either",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().gnu_long('L', "x/../../../gnu-escape").file("innocent", "x"))};
       },
       {}},
  });
}

// The root entry an ordinary image's layer begins with is no cause for a
// warning; a name that climbs out still is.
TEST(UnpackCorpus, OnlyNamesThatLeaveTheRootWarn) {
  struct Case {
    std::string name;
    TarBuilder layer;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a \"/\" root entry", TarBuilder().dir("/").file("a", "1"), {}},
      {"a \"./\" root entry", TarBuilder().dir("./").file("a", "1"), {}},
      {"root spelled \"//\" and \"/./\"", TarBuilder().dir("//").dir("/./").file("a", "1"), {}},
      {"an absolute file name", TarBuilder().file("/etc/korvan-probe", "x").file("a", "1"),
       {"WARN skipping potentially unsafe path"}},
      {"a link named \"/\"", TarBuilder().symlink("/", "/etc").file("a", "1"), {"WARN skipping potentially unsafe path"}},
      {"a climbing name", TarBuilder().dir("../up").file("a", "1"), {"WARN skipping potentially unsafe path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    HostGuard host;
    obs::testing::LogCapture logs;
    LayerUnpacker unpacker(s.root);
    auto st = unpacker.unpack_layer_blocking(plain(c.layer).data, kTar);
    ASSERT_TRUE(st.has_value()) << st.error().flat();
    std::vector<std::string> warnings;
    for (const auto& m : logs.messages("korvan_registry"))
      if (m.starts_with("WARN ")) warnings.push_back(m);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(snapshot(s.root), (Tree{{"a", "f:1"}}));
    host.check();
  }
}

TEST(UnpackCorpus, SymbolicLinksNeverLeadOutside) {
  run_cases({
      {"etc -> /etc, then etc/passwd in the next layer",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().symlink("etc", "/etc")),
                            plain(TarBuilder().file("etc/passwd", "evil::0:0"))};
       },
       {{"etc", "l:/etc"}},
       "cache error: IO error: failed to create parent directory of {root}/etc/passwd: Too many levels of symbolic "
       "links (os error 40)"},
      {"etc -> /etc, then etc/passwd in the same layer",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().symlink("etc", "/etc").file("etc/passwd", "evil::0:0"))};
       },
       {{"etc", "l:/etc"}},
       "cache error: IO error: failed to create parent directory of {root}/etc/passwd: Too many levels of symbolic "
       "links (os error 40)"},
      {"an absolute link resolves inside the root",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().dir("inner").symlink("etc", "/inner").file("etc/passwd", "x"))};
       },
       {{"inner", "d"}, {"inner/passwd", "f:x"}, {"etc", "l:/inner"}}},
      {"a link to the real outside path is dangling inside the root",
       [](const Scratch& s) {
         return std::vector{plain(TarBuilder().symlink("o", s.outside.string()).file("o/secret", "evil"))};
       },
       {{"o", "l:{outside}"}},
       "cache error: IO error: failed to create parent directory of {root}/o/secret: No such file or directory (os "
       "error 2)"},
      {"links to links, the last one climbing",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder()
                                      .dir("outside")
                                      .symlink("a", "b")
                                      .symlink("b", "c/../../../../../outside")
                                      .dir("c")
                                      .file("a/secret", "evil"))};
       },
       {{"outside", "d"},
        {"outside/secret", "f:evil"},
        {"a", "l:b"},
        {"b", "l:c/../../../../../outside"},
        {"c", "d"}}},
      {"a file over an existing link replaces the link, not its target",
       [](const Scratch& s) {
         return std::vector{plain(TarBuilder().symlink("s", (s.outside / "secret").string())),
                            plain(TarBuilder().file("s", "replaced"))};
       },
       {{"s", "f:replaced"}}},
  });
}

TEST(UnpackCorpus, HardLinksStayInsideTheRoot) {
  run_cases({
      {"a link to /etc/shadow counts from the root",
       [](const Scratch&) { return std::vector{plain(TarBuilder().hardlink("shadow", "/etc/shadow"))}; },
       {},
       "cache error: IO error: failed to create hard link {root}/shadow -> {root}/etc/shadow: No such file or "
       "directory (os error 2)"},
      {"links to skipped or escaping entries are skipped",
       [](const Scratch& s) {
         return std::vector{plain(TarBuilder()
                                      .special("dev/null", '3')
                                      .hardlink("n", "dev/null")
                                      .file("../x", "y")
                                      .hardlink("h", "../x")
                                      .hardlink("h2", "a/../../outside/secret")
                                      .hardlink("h3", "/../../" + s.outside.filename().string() + "/secret"))};
       },
       {{"dev", "d"}}},
      {"a link through a symlinked parent",
       [](const Scratch& s) {
         return std::vector{plain(TarBuilder().symlink("l", s.outside.string()).hardlink("h", "l/secret"))};
       },
       {{"l", "l:{outside}"}},
       "cache error: IO error: failed to create hard link {root}/h -> {root}/l/secret: No such file or directory (os "
       "error 2)"},
      {"a link inside the root works, also with an absolute name",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("a", "data").hardlink("b", "a").hardlink("c", "/./a"))};
       },
       {{"a", "f:data"}, {"b", "f:data"}, {"c", "f:data"}}},
  });
}

// Paths as deep as a path may be: creating them, removing them whole and
// clearing below them walk the tree from lists, not on the call stack.
TEST(UnpackCorpus, DeepTreesAreMadeAndRemoved) {
  std::string deep = "d";
  for (int i = 1; i < 1500; ++i) deep += "/d";
  Tree kept;
  for (std::string p = deep; !p.empty(); p = p.size() > 1 ? p.substr(0, p.size() - 2) : "") kept[p] = "d";
  kept[deep + "/new"] = "f:2";
  run_cases({
      {"a whiteout removes a deep tree whole",
       [&](const Scratch&) {
         return std::vector{plain(TarBuilder().pax({{"path", deep + "/f"}}).file("f", "1").file("keep", "k")),
                            plain(TarBuilder().whiteout(".wh.d"))};
       },
       {{"keep", "f:k"}}},
      {"an opaque marker clears below the deep directories its layer wrote",
       [&](const Scratch&) {
         return std::vector{plain(TarBuilder().pax({{"path", deep + "/old"}}).file("old", "1").file("gone", "g")),
                            plain(TarBuilder()
                                      .pax({{"path", deep + "/new"}})
                                      .file("new", "2")
                                      .whiteout(".wh..wh..opq"))};
       },
       kept},
  });
}

TEST(UnpackCorpus, WhiteoutsOnlyRemoveInsideTheRootAndNeverThroughLinks) {
  run_cases({
      {"a bare .wh. and names for the directory itself or its parent",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("keep", "1").file("d/f", "2")),
                            plain(TarBuilder().whiteout(".wh.").whiteout("x/.wh.").whiteout("d/.wh..").whiteout(
                                ".wh..."))};
       },
       {{"keep", "f:1"}, {"d", "d"}, {"d/f", "f:2"}}},
      {"opaque marker at the root keeps what its own layer wrote",
       [](const Scratch&) {
         return std::vector{
             plain(TarBuilder().file("a", "1").dir("b").file("b/c", "2")),
             plain(TarBuilder().file("new", "3").whiteout(".wh..wh..opq").file("after", "4"))};
       },
       {{"new", "f:3"}, {"after", "f:4"}}},
      {"markers behind symbolic links change nothing",
       [](const Scratch& s) {
         return std::vector{
             plain(TarBuilder()
                       .dir("inner")
                       .file("inner/f", "1")
                       .symlink("lnk", "inner")
                       .symlink("abs", "/inner")
                       .symlink("out", s.outside.string())),
             plain(TarBuilder()
                       .whiteout("lnk/.wh..wh..opq")
                       .whiteout("abs/.wh..wh..opq")
                       .whiteout("out/.wh..wh..opq")
                       .whiteout("lnk/.wh.f")
                       .whiteout("out/.wh.secret")
                       .whiteout("out/sub/.wh..wh..opq"))};
       },
       {{"inner", "d"},
        {"inner/f", "f:1"},
        {"lnk", "l:inner"},
        {"abs", "l:/inner"},
        {"out", "l:{outside}"}}},
      {"a whiteout of a link removes the link only",
       [](const Scratch& s) {
         return std::vector{plain(TarBuilder().symlink("to-out", s.outside.string()).symlink("dangling", "nowhere")),
                            plain(TarBuilder().whiteout(".wh.to-out").whiteout(".wh.dangling"))};
       },
       {}},
      {"directory and file swap across layers",
       [](const Scratch&) {
         return std::vector{
             plain(TarBuilder().dir("a").file("a/f", "1").file("b", "2")),
             plain(TarBuilder().whiteout(".wh.a").file("a", "now a file").whiteout(".wh.b").dir("b").file("b/g", "3")),
             plain(TarBuilder().whiteout(".wh.a").dir("a").file("a/h", "4"))};
       },
       {{"a", "d"}, {"a/h", "f:4"}, {"b", "d"}, {"b/g", "f:3"}}},
      {"a file over a directory without a whiteout fails",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().dir("a").file("a/f", "1")), plain(TarBuilder().file("a", "x"))};
       },
       {{"a", "d"}, {"a/f", "f:1"}},
       "cache error: IO error: failed to create file {root}/a: File exists (os error 17)"},
      {"a directory over a file without a whiteout fails",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("b", "1")), plain(TarBuilder().dir("b"))};
       },
       {{"b", "f:1"}},
       "cache error: IO error: failed to create directory {root}/b: Not a directory (os error 20)"},
  });
}

TEST(UnpackCorpus, OddNamesAndKinds) {
  const std::string deep = "long/" + std::string(250, 'p') + "/" + std::string(40, 'q');
  const std::string target = "/" + std::string(200, 't');
  std::string too_long;
  for (int i = 0; i < 30; ++i) too_long += std::string(200, 'n') + "/";
  too_long += "f";
  run_cases({
      {"long PAX and GNU names and link names",
       [&](const Scratch&) {
         return std::vector{plain(TarBuilder()
                                      .pax({{"path", deep}})
                                      .file("cut", "pax")
                                      .gnu_long('L', deep + "-gnu")
                                      .file("cut2", "gnu")
                                      .gnu_long('K', target)
                                      .symlink("lnk", "cut"))};
       },
       {{"long", "d"},
        {"long/" + std::string(250, 'p'), "d"},
        {deep, "f:pax"},
        {deep + "-gnu", "f:gnu"},
        {"lnk", "l:" + target}}},
      {"a name longer than the system allows fails cleanly",
       [&](const Scratch&) { return std::vector{plain(TarBuilder().pax({{"path", too_long}}).file("x", "1"))}; },
       {},
       "cache error: IO error: failed to create parent directory of {root}/" + too_long +
           ": File name too long (os error 36)"},
      {"names that are not UTF-8 are kept byte for byte and are never markers",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("caf\xe9/\xff.bin", "x").file("keep", "k")),
                            plain(TarBuilder().file(".wh.\xffkeep", "w"))};
       },
       {{"caf\xe9", "d"}, {"caf\xe9/\xff.bin", "f:x"}, {"keep", "f:k"}, {".wh.\xffkeep", "f:w"}}},
      {"device nodes and FIFOs are never created, their parents are",
       [](const Scratch&) {
         return std::vector{plain(
             TarBuilder().special("dev/null", '3').special("dev/sda", '4').special("run/fifo", '6').file("f", ""))};
       },
       {{"dev", "d"}, {"run", "d"}, {"f", "f:"}}},
  });
}

TEST(UnpackCorpus, BrokenAndOversizedStreams) {
  // Data that does not compress, so a cut stream still yields its first entries.
  std::string body(10000, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : body) {
    x = x * 1664525 + 1013904223;
    ch = static_cast<char>(x >> 24);
  }
  std::string truncated = TarBuilder().file("big", body).raw().substr(0, 512 + 3000);
  std::string full_tar = TarBuilder().file("a", "1").file("big", body).tar();
  std::string gz = korvan::registry::testing::gzip(full_tar);
  std::string many;
  {
    TarBuilder t;
    for (int i = 0; i < 101; ++i) t.file("f" + std::to_string(i), "");
    many = t.tar();
  }
  UnpackLimits small{16ULL << 20, 100};
  // 15 files of 100 KiB declare 1,536,000 bytes, below a cap of 1,540,000;
  // with their headers the stream passes the cap inside the last file.
  std::string padded;
  {
    TarBuilder t;
    for (int i = 0; i < 15; ++i) t.file("p" + std::to_string(i), std::string(100 * 1024, 'p'));
    padded = t.tar();
  }
  run_cases({
      {"tar data cut inside a file",
       [&](const Scratch&) { return std::vector{raw_layer(truncated, kTar)}; },
       {{"big", "f:#3000"}},
       "cache error: IO error: failed to write file {root}/big: Truncated tar archive"},
      {"gzip stream cut short",
       [&](const Scratch&) { return std::vector{raw_layer(gz.substr(0, gz.size() * 3 / 4), kTarGzip)}; },
       {{"a", "f:1"}, {"big", "*"}},
       "cache error: IO error: failed to write file {root}/big: unexpected end of gzip stream"},
      {"corrupt gzip data",
       [&](const Scratch&) {
         std::string bad = gz;
         for (std::size_t i = 20; i < bad.size() - 8; i += 7) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
         return std::vector{raw_layer(bad, kTarGzip)};
       },
       {},
       "cache error: IO error: failed to read tar entry: corrupt gzip stream: *"},
      {"gzip bomb declared in one entry",
       [](const Scratch&) { return std::vector{raw_layer(korvan::registry::testing::gzip_bomb("bomb", 128ULL << 20), kTarGzip)}; },
       {},
       "cache error: cache corrupted: layer unpacks to more than 16777216 bytes",
       small},
      {"headers and padding count as well as file data",
       [&](const Scratch&) { return std::vector{raw_layer(korvan::registry::testing::gzip(padded), kTarGzip)}; },
       [] {
         Tree t;
         for (int i = 0; i < 14; ++i) t["p" + std::to_string(i)] = "f:#102400";
         t["p14"] = "f:#98720";
         return t;
       }(),
       "cache error: cache corrupted: layer unpacks to more than 1540000 bytes",
       {1540000, 1000}},
      {"the same cap holds for a plain layer",
       [&](const Scratch&) { return std::vector{raw_layer(padded, kTar)}; },
       [] {
         Tree t;
         for (int i = 0; i < 14; ++i) t["p" + std::to_string(i)] = "f:#102400";
         t["p14"] = "f:#98720";
         return t;
       }(),
       "cache error: cache corrupted: layer unpacks to more than 1540000 bytes",
       {1540000, 1000}},
      {"too many entries",
       [&](const Scratch&) { return std::vector{raw_layer(korvan::registry::testing::zstd(many), kTarZstd)}; },
       [] {
         Tree t;
         for (int i = 0; i < 100; ++i) t["f" + std::to_string(i)] = "f:";
         return t;
       }(),
       "cache error: cache corrupted: layer has more than 100 entries",
       small},
  });
}

// ---------------------------------------------------------------------------
// The layer rules.

TEST(Unpack, LayerRules) {
  run_cases({
      {"whiteouts remove lower files and directories; a missing target is fine",
       [](const Scratch&) {
         return std::vector{
             plain(TarBuilder().file("etc/motd", "m").dir("etc/conf.d").file("etc/conf.d/x", "x").file("keep", "k")),
             plain(TarBuilder().whiteout("etc/.wh.motd").whiteout("etc/.wh.conf.d").whiteout("etc/.wh.missing"))};
       },
       {{"etc", "d"}, {"keep", "f:k"}}},
      {"an opaque directory loses lower content and keeps what follows",
       [](const Scratch&) {
         return std::vector{
             plain(TarBuilder().file("var/cache/a", "1").dir("var/cache/b").file("var/cache/b/c", "2").file("var/log",
                                                                                                              "3")),
             plain(TarBuilder().whiteout("var/cache/.wh..wh..opq").file("var/cache/new", "4"))};
       },
       {{"var", "d"}, {"var/cache", "d"}, {"var/cache/new", "f:4"}, {"var/log", "f:3"}}},
      {"removed in one layer, provided again by a later one",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("etc/motd", "base")),
                            plain(TarBuilder().whiteout("etc/.wh.motd")),
                            plain(TarBuilder().file("etc/motd", "third"))};
       },
       {{"etc", "d"}, {"etc/motd", "f:third"}}},
      {"markers spare entries of their own layer, also below kept directories",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("d/old", "o").file("d/sub/lower", "l").file("x", "lower x")),
                            plain(TarBuilder()
                                      .file("d/new", "n")
                                      .file("d/sub/upper", "u")
                                      .whiteout("d/.wh..wh..opq")
                                      .file("x", "upper x")
                                      .whiteout(".wh.x"))};
       },
       {{"d", "d"}, {"d/new", "f:n"}, {"d/sub", "d"}, {"d/sub/upper", "f:u"}, {"x", "f:upper x"}}},
      {"a replaced file leaves hard links to the old one alone",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("a", "old").hardlink("b", "a")),
                            plain(TarBuilder().file("a", "new"))};
       },
       {{"a", "f:new"}, {"b", "f:old"}}},
      {"symbolic link targets are kept verbatim",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().symlink("os-release", "/usr/lib/os-release").symlink("rel", "../x"))};
       },
       {{"os-release", "l:/usr/lib/os-release"}, {"rel", "l:../x"}}},
      {"a hard link to a missing entry fails",
       [](const Scratch&) { return std::vector{plain(TarBuilder().hardlink("l", "missing"))}; },
       {},
       "cache error: IO error: failed to create hard link {root}/l -> {root}/missing: No such file or directory (os "
       "error 2)"},
      {"a layer named plain tar holding gzip is read as tar",
       [](const Scratch&) {
         return std::vector{raw_layer(korvan::registry::testing::gzip(TarBuilder().file("a", "1").tar()), kTar)};
       },
       {},
       "cache error: IO error: failed to read tar entry: Unrecognized archive format"},
  });
}

// Small files are created by the writer threads that finish them; whatever
// else one layer does to the same name must still happen in archive order.
TEST(Unpack, ChangesToOneNameKeepArchiveOrder) {
  run_cases({
      {"the same file twice: the later wins",
       [](const Scratch&) { return std::vector{plain(TarBuilder().file("a", "1").file("a", "2"))}; },
       {{"a", "f:2"}}},
      {"a hard link to a file of the same layer, then the file replaced",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("d/a", "old").hardlink("d/b", "d/a").file("d/a", "new"))};
       },
       {{"d", "d"}, {"d/a", "f:new"}, {"d/b", "f:old"}}},
      {"a symbolic link replaces a file, a file replaces a symbolic link",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("p", "x").symlink("p", "t").symlink("s", "t").file("s", "y"))};
       },
       {{"p", "l:t"}, {"s", "f:y"}}},
      {"a file replaces what a lower layer had at its name",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("f", "lower").symlink("l", "/etc/passwd")),
                            plain(TarBuilder().file("f", "upper").file("l", "no link followed"))};
       },
       {{"f", "f:upper"}, {"l", "f:no link followed"}}},
      {"a file of the same layer is no directory for a later entry",
       [](const Scratch&) { return std::vector{plain(TarBuilder().file("p", "x").file("p/q", "y"))}; },
       {{"p", "f:x"}},
       "cache error: IO error: failed to create parent directory of {root}/p/q: Not a directory (os error 20)"},
      {"a file over a lower directory fails and names the file",
       [](const Scratch&) {
         return std::vector{plain(TarBuilder().file("x/inner", "i")), plain(TarBuilder().file("x", "file"))};
       },
       {{"x", "d"}, {"x/inner", "f:i"}},
       "cache error: IO error: failed to create file {root}/x: File exists (os error 17)"},
  });
}

TEST(Unpack, CompressionsGiveTheSameTree) {
  std::string tar = TarBuilder().dir("d", 0700).file("d/f", "content").symlink("l", "d/f").tar();
  struct Case {
    const char* name;
    Layer layer;
  };
  std::vector<Case> cases = {
      {"plain", raw_layer(tar, kTar)},
      {"gzip", raw_layer(korvan::registry::testing::gzip(tar), kTarGzip)},
      {"docker gzip", raw_layer(korvan::registry::testing::gzip(tar), "application/vnd.docker.image.rootfs.diff.tar.gzip")},
      {"zstd", raw_layer(korvan::registry::testing::zstd(tar), kTarZstd)},
      {"gzip by magic", raw_layer(korvan::registry::testing::gzip(tar), "application/vnd.docker.image.rootfs.diff.tar")},
      {"zstd by magic", raw_layer(korvan::registry::testing::zstd(tar), "application/octet-stream")},
      {"two gzip members", raw_layer(korvan::registry::testing::gzip(tar.substr(0, 1024)) +
                                         korvan::registry::testing::gzip(tar.substr(1024)),
                                     kTarGzip)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir dir;
    LayerUnpacker u(dir / "root");
    auto st = u.unpack_layer_blocking(c.layer.data, c.layer.media_type);
    ASSERT_TRUE(st.has_value()) << st.error().flat();
    EXPECT_EQ(snapshot(dir / "root"), (Tree{{"d", "d"}, {"d/f", "f:content"}, {"l", "l:d/f"}}));
    EXPECT_EQ(mode_of(dir / "root" / "d"), 0700u);
  }
}

// Zstd layers: these cases reach past the decoder's window, join frames,
// skip skippable frames and break the stream in the ways a hostile registry
// could; each runs from memory and from a file read a piece (1 MiB) at a
// time, where blocks span two pieces.
TEST(Unpack, ZstdStreams) {
  // A frame the way the zstd tool writes one (content checksum on), with
  // the window asked for when `window_log` is set; `whole` false streams the
  // input in two parts so the compressor does not know its size.
  auto frame = [](const std::string& data, int window_log = 0, bool whole = true) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    if (window_log) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t half = whole ? data.size() : data.size() / 2;
    ZSTD_inBuffer first{data.data(), half, 0};
    if (!whole) ZSTD_compressStream2(cctx.get(), &o, &first, ZSTD_e_continue);
    ZSTD_inBuffer rest{data.data() + first.pos, data.size() - first.pos, 0};
    while (ZSTD_compressStream2(cctx.get(), &o, &rest, ZSTD_e_end) != 0) {
    }
    out.resize(o.pos);
    return out;
  };
  auto skippable = [](std::uint32_t declared, const std::string& content) {
    std::string out = {'\x50', '\x2a', '\x4d', '\x18'};
    for (int i = 0; i < 4; ++i) out += static_cast<char>(declared >> (8 * i));
    return out + content;
  };
  // Text-like content that compresses, larger than the window plus a few
  // MiB, and more than twice the decoder's ring (window and chunks out), so
  // the ring is gone round more than once.
  std::string big;
  for (std::uint32_t x = 1; big.size() < (20u << 20); x = x * 1103515245 + 12345)
    big += "line " + std::to_string(x % 100000) + " of the layer\n";
  const std::string tar = TarBuilder().file("big", big).file("small", "tail").tar();
  const std::string one = frame(tar);
  const std::size_t cut = 3 * (4u << 20) + 333;  // inside "big"
  const Tree whole_tree = {{"big", "f:#" + std::to_string(big.size())}, {"small", "f:tail"}};

  // Each broken piece lies before the end of the tar: what follows that is
  // never read.
  struct Case {
    const char* name;
    std::string layer;
    std::string error;  // a part of the expected message; empty: it unpacks to whole_tree
  };
  std::string bad_checksum = frame(tar.substr(0, cut));
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x01);
  bad_checksum += frame(tar.substr(cut));
  const std::vector<Case> cases = {
      {"one frame larger than the ring", one, ""},
      {"two frames", frame(tar.substr(0, cut)) + frame(tar.substr(cut)), ""},
      {"skippable frames before and between", skippable(5, "notes") + frame(tar.substr(0, cut)) +
                                                  skippable(100000, std::string(100000, 's')) + frame(tar.substr(cut)),
       ""},
      {"a window the compressor was not told the size for", frame(tar, 23, false), ""},
      {"cut short", one.substr(0, one.size() * 2 / 3), "unexpected end of zstd stream"},
      {"cut inside the second frame's header", frame(tar.substr(0, cut)) + frame(tar.substr(cut)).substr(0, 6),
       "unexpected end of zstd stream"},
      {"the first frame's checksum wrong", bad_checksum, "corrupt zstd stream: Restored data doesn't match checksum"},
      {"bytes between frames", frame(tar.substr(0, cut)) + "garbage!" + frame(tar.substr(cut)),
       "corrupt zstd stream: Unknown frame descriptor"},
      {"a window above what the decoder takes", frame(tar, 28, false),
       "corrupt zstd stream: Frame requires too much memory for decoding"},
      {"a skippable frame longer than the stream", frame(tar.substr(0, cut)) + skippable(1u << 30, "short"),
       "unexpected end of zstd stream"},
  };
  for (const auto& c : cases) {
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_file ? ", from a file" : ", from memory"));
      korvan::testing::TempDir dir;
      LayerUnpacker u(dir / "root");
      core::Status st;
      if (from_file) {
        korvan::testing::write_file(dir / "layer", c.layer);
        core::UniqueFd fd(::open((dir / "layer").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        st = u.unpack_layer_file_blocking(fd.get(), kTarZstd);
      } else {
        st = u.unpack_layer_blocking(Bytes(c.layer.begin(), c.layer.end()), kTarZstd);
      }
      if (c.error.empty()) {
        ASSERT_TRUE(st.has_value()) << st.error().flat();
        EXPECT_EQ(snapshot(dir / "root"), whole_tree);
        EXPECT_EQ(korvan::testing::read_file(dir / "root" / "big"), big);
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
        EXPECT_TRUE(st.error().has(Errc::RegistryCache)) << st.error().flat();
      }
    }
  }
  // Blocks of every kind (stored, one repeated byte, compressed), with a
  // window of 1 KiB too, so blocks are small and chunks end at many places
  // in the ring.
  std::string mixed;
  std::uint64_t noise = 7;
  for (std::size_t round = 0; round < 8; ++round) {
    for (int i = 0; i < 300000; ++i) {
      noise = noise * 6364136223846793005ull + 1442695040888963407ull;
      mixed += static_cast<char>(noise >> 56);
    }
    mixed += std::string(700000, '\0');
    mixed += big.substr(round * 1000000, 1000000);
  }
  const std::string mixed_tar = TarBuilder().file("mixed", mixed).tar();
  for (const int window_log : {0, 10}) {
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE("mixed blocks, window log " + std::to_string(window_log) + (from_file ? ", from a file" : ""));
      const std::string layer = frame(mixed_tar, window_log, window_log == 0);
      korvan::testing::TempDir dir;
      LayerUnpacker u(dir / "root");
      core::Status st;
      if (from_file) {
        korvan::testing::write_file(dir / "layer", layer);
        core::UniqueFd fd(::open((dir / "layer").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        st = u.unpack_layer_file_blocking(fd.get(), kTarZstd);
      } else {
        st = u.unpack_layer_blocking(Bytes(layer.begin(), layer.end()), kTarZstd);
      }
      ASSERT_TRUE(st.has_value()) << st.error().flat();
      EXPECT_TRUE(korvan::testing::read_file(dir / "root" / "mixed") == mixed);
    }
  }
}

// A layer file is read a piece (1 MiB) at a time: a gzip member that ends
// at or next to a piece's end is followed by the next member whatever bytes
// of its magic fall into which piece.
TEST(Unpack, GzipMembersAcrossTheFilesPieces) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string content;
  for (std::size_t i = 0; content.size() < kPiece + 4096; ++i) content += std::to_string(i * 7919) + "\n";
  const std::string tar = TarBuilder().file("big", content).file("small", "tail").tar();
  // The first member, stored uncompressed, is `size` bytes long: a cut of
  // the tar found by stepping to that size.
  auto first_member_of_size = [&](std::size_t size, std::size_t& cut) {
    cut = size - 200;
    for (int i = 0; i < 200; ++i) {
      const auto member = korvan::registry::testing::gzip(tar.substr(0, cut), 0);
      if (member.size() == size) return member;
      cut = member.size() < size ? cut + 1 : cut - 1;
    }
    return std::string();
  };
  struct Case {
    const char* name;
    std::size_t first_size;
  };
  const std::vector<Case> cases = {
      {"magic split between pieces", kPiece - 1},
      {"magic at the end of a piece", kPiece - 2},
      {"member ends with the piece", kPiece},
      {"member ends one byte into the next piece", kPiece + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t cut = 0;
    const auto first = first_member_of_size(c.first_size, cut);
    ASSERT_EQ(first.size(), c.first_size);
    const std::string rest = korvan::registry::testing::gzip(tar.substr(cut));
    korvan::testing::TempDir dir;
    korvan::testing::write_file(dir / "layer", first + rest);
    core::UniqueFd fd(::open((dir / "layer").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    LayerUnpacker u(dir / "root");
    auto st = u.unpack_layer_file_blocking(fd.get(), kTarGzip);
    ASSERT_TRUE(st.has_value()) << st.error().flat();
    EXPECT_EQ(korvan::testing::read_file(dir / "root" / "big"), content);
    EXPECT_EQ(korvan::testing::read_file(dir / "root" / "small"), "tail");
  }
}

TEST(Unpack, CompressionDetection) {
  struct Case {
    std::string media_type;
    std::vector<std::uint8_t> data;
    LayerCompression want;
  };
  std::vector<std::uint8_t> gz = {0x1f, 0x8b, 8, 0}, zs = {0x28, 0xb5, 0x2f, 0xfd}, tar = {'a', 'b', 'c', 'd'};
  std::vector<Case> cases = {
      {"application/vnd.oci.image.layer.v1.tar+gzip", tar, LayerCompression::Gzip},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", tar, LayerCompression::Gzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", gz, LayerCompression::Zstd},
      {"application/vnd.oci.image.layer.v1.tar", gz, LayerCompression::None},
      {"application/vnd.docker.image.rootfs.diff.tar", gz, LayerCompression::Gzip},
      {"application/vnd.oci.image.layer.v1.tar+GZIP", zs, LayerCompression::Zstd},
      {"x", {0x28, 0xb5, 0x2f, 0xfc}, LayerCompression::None},
      {"x", {0x1f, 0x8b, 0}, LayerCompression::None},
      {"x", {}, LayerCompression::None},
      {"x", tar, LayerCompression::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type + " " + std::to_string(c.data.size()));
    EXPECT_EQ(layer_compression_from_media_type(c.media_type, c.data), c.want);
  }
}

TEST(Unpack, WholeImageChecks) {
  struct Case {
    const char* name;
    std::vector<Layer> layers;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no layers", {}, "cache error: cache corrupted: no layers to unpack"},
      {"an empty second layer", {plain(TarBuilder().file("a", "1")), Layer{{}, kTar}},
       "cache error: cache corrupted: layer 1 is empty"},
      {"layers of whiteouts only", {plain(TarBuilder().whiteout(".wh.a")), plain(TarBuilder().whiteout("b/.wh.c"))},
       "cache error: cache corrupted: rootfs empty after unpacking all layers"},
      {"a base and an upper layer", {plain(TarBuilder().file("a", "1")), plain(TarBuilder().file("b", "2"))}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir dir;
    LayerUnpacker u(dir / "rootfs");
    // The asynchronous form runs the work on the blocking pool.
    auto st = core::block_on(u.unpack_layers(c.layers));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().flat();
      EXPECT_TRUE(u.dir_has_entries());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(st.error().has(Errc::CacheCorrupted));
    }
  }
  EXPECT_FALSE(LayerUnpacker("/nonexistent/korvan/root").dir_has_entries());
}

TEST(Unpack, ModesAreExactAndDirectoriesKeepContent) {
  korvan::testing::TempDir dir;
  LayerUnpacker u(dir / "root");
  mode_t old = ::umask(077);
  auto st = u.unpack_layer_blocking(
      plain(TarBuilder().dir("d", 0755).file("d/f", "1", 0640).file("s", "x", 04700).file("t", "x", 01777)).data, kTar);
  auto st2 = u.unpack_layer_blocking(plain(TarBuilder().dir("d", 0711)).data, kTar);
  ::umask(old);
  ASSERT_TRUE(st.has_value() && st2.has_value());
  EXPECT_EQ(mode_of(dir / "root" / "d"), 0711u);
  EXPECT_EQ(mode_of(dir / "root" / "d" / "f"), 0640u);
  EXPECT_EQ(mode_of(dir / "root" / "s"), 04700u);
  EXPECT_EQ(mode_of(dir / "root" / "t"), 01777u);
}

// Set-user-ID and set-group-ID bits come only together with the owner the
// archive names.
TEST(Unpack, OwnersAsRootAndPrivilegeBitsWithout) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root");
  std::string tar = TarBuilder()
                        .dir("d", 02775, 1234, 4321)
                        .file("d/suid", "x", 04755, 1234, 4321)
                        .file("sgid", "x", 02755, 0, 50)
                        .symlink("l", "d/suid")
                        .hardlink("hl", "sgid")
                        .tar();
  {
    korvan::testing::TempDir dir;
    ASSERT_TRUE(LayerUnpacker(dir / "root").unpack_layer_blocking(Bytes(tar.begin(), tar.end()), kTar).has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "root" / "d" / "suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(::stat((dir / "root" / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(mode_of(dir / "root" / "sgid"), 02755u);
  }
  {
    // The same layer unpacked by an unprivileged user.
    korvan::testing::TempDir dir;
    fs::create_directories(dir / "root");
    ASSERT_EQ(::chown((dir / "root").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto st = LayerUnpacker(dir / "root").unpack_layer_blocking(Bytes(tar.begin(), tar.end()), kTar);
      ::_exit(st.has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "root" / "d" / "suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(mode_of(dir / "root" / "sgid"), 0755u);
    EXPECT_EQ(mode_of(dir / "root" / "d"), 02775u);  // directories keep set-group-ID
    // Without CAP_DAC_READ_SEARCH hard links still work.
    EXPECT_TRUE(fs::equivalent(dir / "root" / "hl", dir / "root" / "sgid"));
  }
}

TEST(Unpack, StandaloneWhiteoutOperations) {
  korvan::testing::TempDir dir;
  fs::path root = dir / "root";
  korvan::testing::write_file(root / "a" / "f", "1");
  korvan::testing::write_file(root / "a" / "sub" / "g", "2");
  korvan::testing::write_file(root / "b", "3");
  korvan::testing::write_file(dir / "outside" / "x", "4");
  fs::create_symlink(dir / "outside", root / "out");
  LayerUnpacker u(root);
  EXPECT_TRUE(u.clear_opaque_directory("a").has_value());
  EXPECT_TRUE(u.clear_opaque_directory("out").has_value());
  EXPECT_TRUE(u.remove_whiteout_target("out/x").has_value());
  EXPECT_TRUE(u.remove_whiteout_target("../outside/x").has_value());
  EXPECT_TRUE(u.remove_whiteout_target("missing/thing").has_value());
  EXPECT_TRUE(u.remove_whiteout_target("b").has_value());
  EXPECT_EQ(snapshot(root), (Tree{{"a", "d"}, {"out", "l:" + (dir / "outside").string()}}));
  EXPECT_EQ(snapshot(dir / "outside"), (Tree{{"x", "f:4"}}));
  EXPECT_TRUE(u.clear_opaque_directory("").has_value());
  EXPECT_FALSE(u.dir_has_entries());
}

}  // namespace
}  // namespace korvan::registry
