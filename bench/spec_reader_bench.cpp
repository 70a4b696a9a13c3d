// The strict deployment spec reader beside a generic YAML load.
//
// Input: a generated spec of 500 services that share blocks through anchors
// and aliases, as large deployments write them. "ours" reads it into the spec
// records and validates it (parse_and_validate_spec: the libyaml event tree,
// strict record reading, field rules and whole-spec checks); "yaml-cpp" only
// loads the same text into yaml-cpp's generic node tree. Both start from the
// text in memory. Prints the medians and how many times faster ours is.
//
// A third line times libyaml's bare event parse of the same text (every event
// pulled and dropped, no tree, no records): the floor under our reader, which
// is built on those events. Its "ratio" is ours against that floor, so it
// reads below 1.0; the gap is what tree building, record reading and
// validation cost.

#include <yaml.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string>

#include "bench/bench_util.hpp"
#include "spec/src/reader.hpp"

namespace {

std::string generate_spec(int services) {
  std::string s = "version: v1\ndeployment: bench\nservices:\n";
  for (int i = 0; i < services; ++i) {
    const std::string n = std::to_string(i);
    s += "  svc-" + n + ":\n";
    s += "    image: {name: registry.example.com/team/svc-" + n + ":1." + n + ", pull_policy: if_not_present}\n";
    if (i == 0) {
      s += "    resources: &res {cpu: 0.5, memory: 256Mi}\n";
      s += "    env: &env\n";
      for (int k = 0; k < 8; ++k) s += "      VAR_" + std::to_string(k) + ": value-" + std::to_string(k) + "\n";
      s += "    health: &health\n      interval: 10s\n      timeout: 2s\n      retries: 3\n"
           "      check: {type: http, url: 'http://localhost:8080/healthz', expect_status: 200}\n";
      s += "    scale: &scale {mode: adaptive, min: 1, max: 5, cooldown: 30s, targets: {cpu: 70, rps: 100}}\n";
      s += "    errors: &errors {on_init_failure: {action: backoff}, on_panic: {action: restart}}\n";
    } else {
      s += "    resources: *res\n    env: *env\n    health: *health\n    scale: *scale\n    errors: *errors\n";
    }
    s += "    endpoints:\n";
    s += "      - {name: http, protocol: http, port: 8080, path: /api, expose: public}\n";
    s += "      - name: metrics\n        protocol: tcp\n        port: 9090\n        stream: {tls: false, health_check: "
         "{type: tcp_connect}}\n";
    if (i > 0) s += "    depends:\n      - {service: svc-" + std::to_string(i - 1) + ", condition: started, timeout: 1m}\n";
    s += "    init:\n      steps:\n        - id: wait\n          uses: init.wait_tcp\n          with: {host: db, port: "
         "5432}\n";
    s += "    storage:\n      - {type: named, name: data-" + n + ", target: /data}\n      - [tmpfs, /tmp, 64m]\n";
    s += "    network:\n      join: {mode: token, scope: service}\n";
  }
  return s;
}

// Pulls every event of `text` through libyaml and drops it; the number of
// events, or 0 when the parser fails.
std::size_t bare_event_parse(const std::string& text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return 0;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::size_t events = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      events = 0;
      break;
    }
    ++events;
    bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return events;
}

}  // namespace

int main() {
  using korvan::bench::Clock;
  const std::string text = generate_spec(500);
  constexpr int kRounds = 30;

  // Both must accept the input before anything is timed.
  auto check = korvan::spec::parse_and_validate_spec(text);
  if (!check) {
    std::fprintf(stderr, "generated spec refused: %s\n", check.error().flat().c_str());
    return 1;
  }
  if (YAML::Load(text)["services"].size() != 500) {
    std::fprintf(stderr, "yaml-cpp read the wrong number of services\n");
    return 1;
  }

  const std::size_t events = bare_event_parse(text);
  if (events == 0) {
    std::fprintf(stderr, "libyaml refused the generated spec\n");
    return 1;
  }

  std::vector<double> ours, theirs, floor;
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The three take turns going first, so none always meets warmer caches.
    for (int turn = 0; turn < 3; ++turn) {
      auto start = Clock::now();
      switch ((turn + round) % 3) {
        case 0: {
          auto spec = korvan::spec::parse_and_validate_spec(text);
          ours.push_back(korvan::bench::seconds_since(start));
          sink += spec ? spec->services.size() : 0;
          break;
        }
        case 1: {
          YAML::Node node = YAML::Load(text);
          theirs.push_back(korvan::bench::seconds_since(start));
          sink += node["services"].size();
          break;
        }
        default:
          sink += bare_event_parse(text);
          floor.push_back(korvan::bench::seconds_since(start));
          break;
      }
    }
  }
  std::printf("input: %zu bytes, %zu YAML events, 500 services with anchors and aliases, %d rounds\n",
              text.size(), events, kRounds);
  korvan::bench::report("parse+validate 500-service spec", korvan::bench::median(ours), "yaml-cpp Load",
                        korvan::bench::median(theirs));
  korvan::bench::report("parse+validate 500-service spec", korvan::bench::median(ours), "libyaml events only",
                        korvan::bench::median(floor));
  return sink == 0 ? 1 : 0;
}
