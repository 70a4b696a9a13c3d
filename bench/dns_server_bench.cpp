// The service DNS server under dnsperf, beside dnsmasq serving the same
// records on loopback in the same run, in alternating rounds (ours, dnsmasq,
// ours, ...). Prints the medians of queries per second and of average latency
// of each, the ratios (above 1.0: we are better) and the load average.
//
// Usage: dns_server_bench [seconds per run, default 4] [clients, default 1] [rounds, default 5]

#include <cstdio>
#include <map>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/async.hpp"
#include "core/src/process.hpp"
#include "overlay/src/dns.hpp"
#include "testing/src/support.hpp"

namespace {

using namespace korvan;

struct Figures {
  double qps = 0;
  double latency_ms = 0;
  double lost_pct = 0;
};

Figures dnsperf(std::uint16_t port, const std::string& queries, int seconds, int clients) {
  auto out = testing::run_command({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-l",
                                   std::to_string(seconds), "-c", std::to_string(clients), "-T",
                                   std::to_string(clients), "-q", "200"});
  Figures f;
  std::smatch m;
  if (std::regex_search(out.out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) f.qps = std::stod(m[1]);
  if (std::regex_search(out.out, m, std::regex("Average Latency \\(s\\):\\s+([0-9.]+)")))
    f.latency_ms = std::stod(m[1]) * 1e3;
  if (std::regex_search(out.out, m, std::regex("Queries lost:\\s+\\d+ \\(([0-9.]+)%\\)"))) f.lost_pct = std::stod(m[1]);
  if (f.qps == 0) std::fprintf(stderr, "dnsperf said:\n%s%s\n", out.out.c_str(), out.err.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 1;
  const int rounds = bench::at_least_min_rounds(argc > 3 ? std::atoi(argv[3]) : bench::kMinRounds);
  testing::TempDir dir;

  // A deployment of 20 services with 3 replicas each, under every name form.
  std::map<std::string, std::vector<std::string>> records;
  for (int s = 1; s <= 20; ++s) {
    const std::string service = "svc" + std::to_string(s);
    for (int r = 1; r <= 3; ++r) {
      const std::string ip = "10.200." + std::to_string(s) + "." + std::to_string(r);
      for (const auto& name : {service + ".service.local", service})
        records[name].push_back(ip);
      for (const auto& name : {std::to_string(r) + "." + service + ".service.local", std::to_string(r) + "." + service})
        records[name].push_back(ip);
    }
  }

  auto rt = core::AsyncRuntime::create(2);
  auto made = overlay::DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0), "shop.local.");
  if (!rt || !made) return 1;
  auto dns = *made;
  std::string hosts, queries;
  for (const auto& [name, ips] : records) {
    for (const auto& ip : ips) {
      (void)(*rt)->block_on(dns->add_record(name, boost::asio::ip::make_address_v4(ip)));
      hosts += ip + " " + name + ".shop.local\n";
    }
    queries += name + ".shop.local A\n";
  }
  if (!dns->start((*rt)->executor())) return 1;
  const std::uint16_t ours_port = dns->bound_addrs().at(0).port;

  testing::write_file(dir / "hosts", hosts);
  testing::write_file(dir / "queries", queries);
  const int ref_port = testing::free_port();
  core::ProcessOptions opts;
  opts.argv = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-daemon",
               "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(ref_port),
               "--addn-hosts=" + (dir / "hosts").string(), "--local=/shop.local/", "--cache-size=10000",
               "--user=root", "--pid-file=" + (dir / "dnsmasq.pid").string(), "--log-facility=-", "--quiet-dhcp"};
  opts.out = core::Stdio::null();
  opts.err = core::Stdio::null();
  auto ref = core::ChildProcess::spawn(opts);
  if (!ref) {
    std::fprintf(stderr, "dnsmasq: %s\n", ref.error().flat().c_str());
    return 1;
  }
  // dnsmasq answers once it has read its hosts file; dnsperf's own warm-up
  // run below doubles as the readiness check.
  (void)dnsperf(static_cast<std::uint16_t>(ref_port), (dir / "queries").string(), 1, 1);
  (void)dnsperf(ours_port, (dir / "queries").string(), 1, 1);

  std::vector<double> our_qps, our_ms, our_lost, ref_qps, ref_ms, ref_lost;
  for (int r = 0; r < rounds; ++r) {
    const Figures o = dnsperf(ours_port, (dir / "queries").string(), seconds, clients);
    const Figures t = dnsperf(static_cast<std::uint16_t>(ref_port), (dir / "queries").string(), seconds, clients);
    our_qps.push_back(o.qps);
    our_ms.push_back(o.latency_ms);
    our_lost.push_back(o.lost_pct);
    ref_qps.push_back(t.qps);
    ref_ms.push_back(t.latency_ms);
    ref_lost.push_back(t.lost_pct);
  }
  const Figures ours{bench::median(our_qps), bench::median(our_ms), bench::median(our_lost)};
  const Figures theirs{bench::median(ref_qps), bench::median(ref_ms), bench::median(ref_lost)};
  std::printf("dnsperf %d s x %d alternating rounds, %d client(s), medians; load average %s\n", seconds, rounds, clients,
              bench::load_average().c_str());
  std::printf("%-30s ours %12.0f   dnsmasq %12.0f   ratio %.2fx\n", "dns udp queries/s", ours.qps, theirs.qps,
              theirs.qps > 0 ? ours.qps / theirs.qps : 0.0);
  std::printf("%-30s ours %12.3f   dnsmasq %12.3f   ratio %.2fx\n", "dns udp avg latency (ms)", ours.latency_ms,
              theirs.latency_ms, ours.latency_ms > 0 ? theirs.latency_ms / ours.latency_ms : 0.0);
  std::printf("%-30s ours %11.2f%%   dnsmasq %11.2f%%\n", "queries lost", ours.lost_pct, theirs.lost_pct);
  dns->stop();
  return 0;
}
