// Requests per second of korvan's HTTP client against a local nginx, with and
// without its keep-alive pool, beside curl and wrk on the same server in the
// same run.
//
// Server: nginx on a free loopback port, one worker, answering a small fixed
// body ("hello\n") and keeping connections alive for a million requests.
// Cases, each sample timed on its own, ours and the reference alternating
// (ours first in even samples, the reference first in odd ones), medians:
//   - sequential GETs over one kept-alive connection: ours (pool on) beside
//     curl fetching the same URL N times in one process (curl reuses its
//     connection) and wrk -t1 -c1;
//   - sequential GETs with a new connection each: ours (pool off) beside curl
//     sending "Connection: close" (nginx then closes after each answer);
//   - 8 parallel streams of sequential GETs: ours (runtime of 2 threads)
//     beside wrk -t2 -c8.
// curl's figure includes its process start (a few ms over thousands of
// requests); wrk runs for a fixed time and reports its own rate.
//
// Usage: http_client_bench [requests=4000] [samples=5]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/async.hpp"
#include "core/src/http_client.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace {

namespace core = korvan::core;
using korvan::bench::Clock;
using korvan::bench::median;
using korvan::bench::seconds_since;

using korvan::bench::start;
using korvan::bench::stop;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends `count` GETs one after another; counts the ones that did not come
// back 200.
core::Task<void> get_many(core::HttpClientPtr client, std::string url, int count,
                          std::shared_ptr<std::atomic<int>> failed) {
  for (int i = 0; i < count; ++i) {
    core::HttpRequest req;
    req.url = url;
    auto resp = co_await client->request(std::move(req));
    if (!resp || resp->status != 200 || resp->body != "hello\n") ++*failed;
  }
}

// Requests per second of `streams` parallel streams of sequential GETs.
double ours(core::AsyncRuntime& rt, const core::HttpClientPtr& client, const std::string& url, int requests,
            int streams) {
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto t0 = Clock::now();
  for (int s = 0; s < streams; ++s) {
    core::spawn(rt.executor(),
                [](core::Task<void> work, std::shared_ptr<std::atomic<int>> done) -> core::Task<void> {
                  co_await std::move(work);
                  ++*done;
                }(get_many(client, url, requests / streams, failed), done),
                "bench stream");
  }
  korvan::testing::wait_until([&] { return *done == streams; }, std::chrono::minutes(5),
                              std::chrono::milliseconds(1));
  double secs = seconds_since(t0);
  if (*failed) std::fprintf(stderr, "ours: %d requests failed\n", failed->load());
  return (requests / streams) * streams / secs;
}

double curl(const std::filesystem::path& dir, const std::string& url, int requests, bool close) {
  const auto cfg = dir / (close ? "curl-close.cfg" : "curl.cfg");
  {
    std::ofstream out(cfg);
    if (close) out << "header = \"Connection: close\"\n";
    for (int i = 0; i < requests; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  auto t0 = Clock::now();
  int rc = korvan::bench::run({"curl", "-s", "-f", "-K", cfg.string()});
  double secs = seconds_since(t0);
  if (rc != 0) std::fprintf(stderr, "curl exited with %d\n", rc);
  return requests / secs;
}

double wrk(const std::filesystem::path& dir, const std::string& url, int threads, int connections) {
  const auto out = dir / "wrk.out";
  pid_t pid = start({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections), "-d2s", url},
                    out.string());
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string text = read_file(out);
  std::smatch m;
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
    std::fprintf(stderr, "wrk reported errors:\n%s\n", text.c_str());
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  return 0;
}

// Alternates ours and the reference for `samples` rounds; medians.
template <class Ours, class Ref>
void compare(const char* name, const char* reference, int samples, Ours&& run_ours, Ref&& run_ref) {
  std::vector<double> o, r;
  for (int i = 0; i < samples; ++i) {
    if (i % 2 == 0) {
      o.push_back(run_ours());
      r.push_back(run_ref());
    } else {
      r.push_back(run_ref());
      o.push_back(run_ours());
    }
  }
  double mo = median(o), mr = median(r);
  std::printf("%-40s ours %9.0f req/s   %-14s %9.0f req/s   ratio %.2fx   load %s\n", name, mo, reference, mr,
              mr > 0 ? mo / mr : 0.0, korvan::bench::load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int samples = korvan::bench::at_least_min_rounds(argc > 2 ? std::atoi(argv[2]) : korvan::bench::kMinRounds);
  korvan::testing::TempDir dir;
  const int port = korvan::testing::free_port();
  const std::string d = dir.path().string();
  const auto conf = dir / "nginx.conf";
  {
    std::ofstream out(conf);
    out << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/nginx.err;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000; keepalive_timeout 75s;\n"
        << " client_body_temp_path " << d << "/cb; proxy_temp_path " << d << "/pt; fastcgi_temp_path " << d
        << "/ft; uwsgi_temp_path " << d << "/ut; scgi_temp_path " << d << "/st;\n"
        << " server { listen 127.0.0.1:" << port << "; location / { return 200 \"hello\\n\"; } }\n}\n";
  }
  pid_t nginx = start({"nginx", "-p", d, "-c", conf.string(), "-g", "daemon off;"});
  if (!korvan::testing::wait_until([&] { return korvan::testing::port_accepts(port); }, std::chrono::seconds(5))) {
    std::fprintf(stderr, "nginx did not start: %s\n", read_file(dir / "nginx.err").c_str());
    stop(nginx);
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto rt = core::AsyncRuntime::create(2);
  if (!rt) return 1;
  auto pooled = core::make_http_client();
  core::HttpClientOptions off;
  off.max_idle_per_origin = 0;
  auto unpooled = core::make_http_client(off);

  std::printf("HTTP client against local nginx: %d requests per sample, %d samples, medians\n", requests, samples);
  compare("sequential GET, kept alive", "curl", samples,
          [&] { return ours(**rt, pooled, url, requests, 1); }, [&] { return curl(dir.path(), url, requests, false); });
  compare("sequential GET, kept alive", "wrk -t1 -c1", samples,
          [&] { return ours(**rt, pooled, url, requests, 1); }, [&] { return wrk(dir.path(), url, 1, 1); });
  compare("sequential GET, new connection each", "curl (close)", samples,
          [&] { return ours(**rt, unpooled, url, requests, 1); },
          [&] { return curl(dir.path(), url, requests, true); });
  compare("8 parallel streams, kept alive", "wrk -t2 -c8", samples,
          [&] { return ours(**rt, pooled, url, requests, 8); }, [&] { return wrk(dir.path(), url, 2, 8); });
  compare("pool on vs pool off (sequential)", "pool off", samples,
          [&] { return ours(**rt, pooled, url, requests, 1); },
          [&] { return ours(**rt, unpooled, url, requests, 1); });
  rt->reset();
  stop(nginx);
  return 0;
}
