// The service DNS server under dnsperf, beside dnsmasq serving the same
// records on loopback in the same run, in alternating rounds (ours, dnsmasq,
// ours, ...). Prints the medians of queries per second, of average latency and
// of CPU time per answered query of each (the server process's user and
// system time over the run, dnsperf's own left out), the ratios (above 1.0: we
// are better) and the load average.
//
// Usage: dns_server_bench [seconds per run, default 4] [clients, default 1] [rounds, default 5]

#include <unistd.h>

#include <cstdio>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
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
  double completed = 0;
  double cpu_us_per_query = 0;
};

// User plus system time of the process `pid` (all its threads) so far, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which may hold spaces, are counted from
  // its closing parenthesis: utime and stime are the 14th and 15th fields.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One dnsperf run against `port`; `server` is the process answering, whose
// CPU time is charged to the queries it answered.
Figures dnsperf(std::uint16_t port, const std::string& queries, int seconds, int clients, pid_t server) {
  const double cpu_before = process_cpu_seconds(server);
  auto out = testing::run_command({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-l",
                                   std::to_string(seconds), "-c", std::to_string(clients), "-T",
                                   std::to_string(clients), "-q", "200"});
  Figures f;
  std::smatch m;
  if (std::regex_search(out.out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) f.qps = std::stod(m[1]);
  if (std::regex_search(out.out, m, std::regex("Average Latency \\(s\\):\\s+([0-9.]+)")))
    f.latency_ms = std::stod(m[1]) * 1e3;
  if (std::regex_search(out.out, m, std::regex("Queries lost:\\s+\\d+ \\(([0-9.]+)%\\)"))) f.lost_pct = std::stod(m[1]);
  if (std::regex_search(out.out, m, std::regex("Queries completed:\\s+(\\d+)"))) f.completed = std::stod(m[1]);
  if (f.completed > 0) f.cpu_us_per_query = (process_cpu_seconds(server) - cpu_before) * 1e6 / f.completed;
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
  (void)dnsperf(static_cast<std::uint16_t>(ref_port), (dir / "queries").string(), 1, 1, ref->pid());
  (void)dnsperf(ours_port, (dir / "queries").string(), 1, 1, ::getpid());

  std::vector<double> our_qps, our_ms, our_lost, our_cpu, ref_qps, ref_ms, ref_lost, ref_cpu;
  double our_total = 0, ref_total = 0;
  for (int r = 0; r < rounds; ++r) {
    const Figures o = dnsperf(ours_port, (dir / "queries").string(), seconds, clients, ::getpid());
    const Figures t =
        dnsperf(static_cast<std::uint16_t>(ref_port), (dir / "queries").string(), seconds, clients, ref->pid());
    our_qps.push_back(o.qps);
    our_ms.push_back(o.latency_ms);
    our_lost.push_back(o.lost_pct);
    our_cpu.push_back(o.cpu_us_per_query);
    our_total += o.completed;
    ref_total += t.completed;
    ref_qps.push_back(t.qps);
    ref_ms.push_back(t.latency_ms);
    ref_lost.push_back(t.lost_pct);
    ref_cpu.push_back(t.cpu_us_per_query);
  }
  const Figures ours{bench::median(our_qps), bench::median(our_ms), bench::median(our_lost), 0,
                     bench::median(our_cpu)};
  const Figures theirs{bench::median(ref_qps), bench::median(ref_ms), bench::median(ref_lost), 0,
                       bench::median(ref_cpu)};
  std::printf("dnsperf %d s x %d alternating rounds, %d client(s), medians; load average %s\n", seconds, rounds, clients,
              bench::load_average().c_str());
  std::printf("%-30s ours %12.0f   dnsmasq %12.0f   ratio %.2fx\n", "dns udp queries/s", ours.qps, theirs.qps,
              theirs.qps > 0 ? ours.qps / theirs.qps : 0.0);
  std::printf("%-30s ours %12.3f   dnsmasq %12.3f   ratio %.2fx\n", "dns udp avg latency (ms)", ours.latency_ms,
              theirs.latency_ms, ours.latency_ms > 0 ? theirs.latency_ms / ours.latency_ms : 0.0);
  std::printf("%-30s ours %12.2f   dnsmasq %12.2f   ratio %.2fx\n", "dns udp CPU us per query", ours.cpu_us_per_query,
              theirs.cpu_us_per_query, ours.cpu_us_per_query > 0 ? theirs.cpu_us_per_query / ours.cpu_us_per_query : 0.0);
  std::printf("%-30s ours %11.2f%%   dnsmasq %11.2f%%\n", "queries lost", ours.lost_pct, theirs.lost_pct);
  // For dividing what a profiler counted over the whole run (system calls,
  // context switches) by the queries of the measured rounds.
  std::printf("%-30s ours %12.0f   dnsmasq %12.0f\n", "queries answered, all rounds", our_total, ref_total);
  dns->stop();
  return 0;
}
