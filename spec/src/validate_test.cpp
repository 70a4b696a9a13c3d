#include "spec/src/validate.hpp"

#include <gtest/gtest.h>

#include "spec/src/reader.hpp"

namespace korvan::spec {
namespace {

// The SpecError text of a spec, or "ok".
std::string verdict(const std::string& text) {
  auto r = read_and_validate_spec(text);
  if (auto* e = std::get_if<SpecError>(&r)) return e->to_string();
  return "ok";
}

std::string spec_with(const std::string& services, const std::string& head = "version: v1\ndeployment: demo\n") {
  return head + "services:\n" + services;
}

TEST(FieldRules, VersionAndDeploymentName) {
  struct Case {
    std::string version;
    std::string deployment;
    std::string result;
  };
  const std::string v1 = "version: version must be 'v1', found '";
  const Case cases[] = {
      {"v1", "demo", "ok"},
      {"V1", "demo", "Validation error: " + v1 + "V1' at "},
      {"'1'", "demo", "Validation error: " + v1 + "1' at "},
      {"'v1 '", "demo", "Validation error: " + v1 + "v1 ' at "},
      {"1.0", "demo", "Validation error: " + v1 + "1.0' at "},
      {"v1", "ab", "Validation error: deployment: deployment name must be 3-63 characters at "},
      {"v1", std::string(64, 'a'), "Validation error: deployment: deployment name must be 3-63 characters at "},
      {"v1", std::string(63, 'a'), "ok"},
      {"v1", "'-abc'", "Validation error: deployment: deployment name must start with alphanumeric character at "},
      {"v1", "a_bc", "Validation error: deployment: deployment name can only contain alphanumeric characters and "
                     "hyphens at "},
      {"v1", "AB-9--", "ok"},
      // Two two-byte letters: 4 bytes long, so the length test passes and the first-character test fails.
      {"v1", "\xc3\xa9\xc3\xa9", "Validation error: deployment: deployment name must start with alphanumeric "
                                 "character at "},
      {"v1", "a\xc3\xa9z", "Validation error: deployment: deployment name can only contain alphanumeric "
                           "characters and hyphens at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " / " + c.deployment);
    EXPECT_EQ(verdict("version: " + c.version + "\ndeployment: " + c.deployment + "\n"), c.result);
  }
}

TEST(FieldRules, MemoryFormat) {
  struct Case {
    std::string memory;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {"512Mi", ""},
      {"1Ti", ""},
      {"+2Gi", ""},
      {"007Mi", ""},
      {"16777215Ti", ""},
      {"512M", "invalid memory format: '512M' (use Ki, Mi, Gi, or Ti suffix)"},
      {"512mi", "invalid memory format: '512mi' (use Ki, Mi, Gi, or Ti suffix)"},
      {"1G", "invalid memory format: '1G' (use Ki, Mi, Gi, or Ti suffix)"},
      {"i", "invalid memory format: 'i' (use Ki, Mi, Gi, or Ti suffix)"},
      {"Mi", "invalid memory format: 'Mi'"},
      {"0Gi", "invalid memory format: '0Gi'"},
      {"1.5Gi", "invalid memory format: '1.5Gi'"},
      {"-1Gi", "invalid memory format: '-1Gi'"},
      {"1 Gi", "invalid memory format: '1 Gi'"},
      {"+Gi", "invalid memory format: '+Gi'"},
      {"18446744073709551616Ki", "invalid memory format: '18446744073709551616Ki'"},
      // The number fits 64 bits but the byte count would not: refused, never wrapped.
      {"16777216Ti", "invalid memory format: '16777216Ti'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory);
    auto e = validate_memory_format(c.memory);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << e->message;
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message, c.message);
      EXPECT_EQ(e->code, "invalid_memory_format");
    }
  }
  EXPECT_EQ(memory_bytes("512Mi"), 536870912u);
  EXPECT_EQ(memory_bytes("16777215Ti"), 16777215ull << 40);
}

TEST(FieldRules, ServiceValues) {
  struct Case {
    std::string name;
    std::string service;  // the body of service `web`
    std::string result;
  };
  const std::string pre = "Validation error: services[0].";
  const Case cases[] = {
      {"cpu 0", "image: {name: n}\nresources: {cpu: 0}", pre + "resources.cpu: CPU limit must be > 0, found 0 at "},
      {"cpu -1.5", "image: {name: n}\nresources: {cpu: -1.5}",
       pre + "resources.cpu: CPU limit must be > 0, found -1.5 at "},
      {"cpu 0.001", "image: {name: n}\nresources: {cpu: 0.001}", "ok"},
      {"cpu nan", "image: {name: n}\nresources: {cpu: .nan}", pre + "resources.cpu: CPU limit must be > 0, found nan at "},
      // Bounds the kernel's CPU bandwidth control takes.
      {"cpu 1e308", "image: {name: n}\nresources: {cpu: 1e308}",
       pre + "resources.cpu: CPU limit must be at most 175921860, found 1e+308 at "},
      {"cpu inf", "image: {name: n}\nresources: {cpu: .inf}",
       pre + "resources.cpu: CPU limit must be at most 175921860, found inf at "},
      {"cpu at the top", "image: {name: n}\nresources: {cpu: 175921860}", "ok"},
      {"cpu 0.0005", "image: {name: n}\nresources: {cpu: 0.0005}",
       pre + "resources.cpu: CPU limit must be at least 0.001, found 0.0005 at "},
      {"memory 8388607Ti", "image: {name: n}\nresources: {memory: 8388607Ti}", "ok"},
      {"memory 8388608Ti", "image: {name: n}\nresources: {memory: 8388608Ti}",
       pre + "resources.memory: memory limit must be at most 8388607Ti, found '8388608Ti' at "},
      {"replicas 100000", "image: {name: n}\nscale: {mode: fixed, replicas: 100000}",
       pre + "scale: replicas must be at most 1000, found 100000 at "},
      {"replicas 1000", "image: {name: n}\nscale: {mode: fixed, replicas: 1000}", "ok"},
      {"adaptive max 1001", "image: {name: n}\nscale: {mode: adaptive, min: 1, max: 1001}",
       pre + "scale: scale max must be at most 1000, found 1001 at "},
      {"memory", "image: {name: n}\nresources: {memory: 1G}",
       pre + "resources.memory: invalid memory format: '1G' (use Ki, Mi, Gi, or Ti suffix) at "},
      {"image blanks", "image: {name: '  '}", pre + "image.name: image name cannot be empty at "},
      {"image around blanks", "image: {name: ' nginx '}", "ok"},
      {"image unicode blank", "image: {name: \"\\u3000\\t\"}", pre + "image.name: image name cannot be empty at "},
      {"endpoint name and port",
       "image: {name: n}\nendpoints:\n- {name: ok, protocol: tcp, port: 1}\n- {name: '', protocol: tcp, port: 0}",
       pre + "endpoints[1].name: endpoint name cannot be emptyservices[0].endpoints[1].port: port must be between "
             "1-65535 at "},
      {"blank endpoint name passes", "image: {name: n}\nendpoints:\n- {name: ' ', protocol: tcp, port: 1}", "ok"},
      {"scale 5 > 3", "image: {name: n}\nscale: {mode: adaptive, min: 5, max: 3}",
       pre + "scale: scale min (5) cannot be greater than max (3) at "},
      {"scale 3 = 3", "image: {name: n}\nscale: {mode: adaptive, min: 3, max: 3}", "ok"},
      {"bad cron", "image: {name: n}\nrtype: cron\nschedule: '*/0 * * * * *'",
       pre + "schedule: invalid cron schedule '*/0 * * * * *': invalid step 0 in field 'seconds' at "},
      {"five fields", "image: {name: n}\nrtype: cron\nschedule: '* * * * *'",
       pre + "schedule: invalid cron schedule '* * * * *': expected 6 or 7 fields (seconds minutes hours "
             "day-of-month month day-of-week [year]), found 5 at "},
      {"cron never matching", "image: {name: n}\nrtype: cron\nschedule: '0 0 0 30 2 *'", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (std::size_t start = 0; start < c.service.size();) {
      auto end = c.service.find('\n', start);
      if (end == std::string::npos) end = c.service.size();
      body += "    " + c.service.substr(start, end - start) + "\n";
      start = end + 1;
    }
    EXPECT_EQ(verdict(spec_with("  web:\n" + body)), c.result);
  }
}

// Field failures are all collected: one line per top-level key, and every
// failure inside the services on one line, positions in name order.
TEST(FieldRules, RenderingOfSeveralFailures) {
  auto r = read_and_validate_spec(
      "version: '1.0'\ndeployment: x\nservices:\n"
      "  b: {image: {name: ' '}, resources: {cpu: 0}}\n"
      "  a: {image: {name: ok}, endpoints: [{name: '', protocol: tcp, port: 0}], scale: [adaptive, 5, 3]}\n");
  ASSERT_TRUE(std::holds_alternative<SpecError>(r));
  const auto* v = std::get<SpecError>(r).validation_error();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->path, "");
  EXPECT_EQ(std::get<kind::Generic>(v->kind).message,
            "deployment: deployment name must be 3-63 characters\n"
            "services[0].endpoints[0].name: endpoint name cannot be emptyservices[0].endpoints[0].port: port must be "
            "between 1-65535services[0].scale: scale min (5) cannot be greater than max (3)services[1].image.name: "
            "image name cannot be emptyservices[1].resources.cpu: CPU limit must be > 0, found 0\n"
            "version: version must be 'v1', found '1.0'");
}

TEST(FieldRules, ParametersTravelWithTheFailure) {
  ServiceSpec s;
  s.image.name = "n";
  s.scale.value = ScaleSpec::Adaptive{5, 3, std::nullopt, {70, std::nullopt, std::nullopt}};
  EndpointSpec e;
  s.endpoints.push_back(e);
  auto set = validate(s);
  const auto& scale = set.entries().at("scale").errors.at(0);
  EXPECT_EQ(scale.code, "invalid_scale_range");
  const auto* m = scale.params.at("value").as_map();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("mode"), GenericValue("adaptive"));
  EXPECT_EQ(m->at("min"), GenericValue(5u));
  EXPECT_TRUE(m->at("cooldown").is_null());
  EXPECT_EQ(m->at("targets").as_map()->at("cpu"), GenericValue(70u));
  EXPECT_TRUE(m->at("targets").as_map()->at("rps").is_null());
  const auto& name = set.entries().at("endpoints").items.at(0).second.entries().at("name").errors.at(0);
  EXPECT_EQ(name.code, "length");
  EXPECT_EQ(name.params.at("min"), GenericValue(1));
  EXPECT_EQ(set.entries().at("endpoints").items.at(0).second.entries().at("port").errors.at(0).params.at("value"),
            GenericValue(0));
}

TEST(WholeSpecChecks, FindingsAndTheirPaths) {
  struct Case {
    std::string name;
    std::string services;
    std::string result;
    std::string deployment = "demo";
  };
  const std::string a55(55, 'a'), a56(56, 'a'), a57(57, 'a'), a58(58, 'a'), d63(63, 'd');
  const std::string fixed1 = ": {image: {name: n}, scale: {mode: fixed, replicas: 1}}\n";
  // One endpoint on port 8080 with the given extra keys.
  auto http8080 = [](const std::string& extra, const std::string& protocol = "http") {
    return "{image: {name: n}, scale: [fixed, 1], endpoints: [{name: w, protocol: " + protocol + ", port: 8080" +
           extra + "}]}";
  };
  const Case cases[] = {
      {"no services", "", "ok"},
      {"unknown dependency", "  web: {image: {name: n}, depends: [{service: db}]}\n",
       "Validation error: dependency references unknown service 'db' at services.web.depends"},
      {"dependency case-sensitive",
       "  web: {image: {name: n}}\n  api: {image: {name: n}, depends: [{service: Web}]}\n",
       "Validation error: dependency references unknown service 'Web' at services.api.depends"},
      {"depends on itself", "  web: {image: {name: n}, depends: [{service: web}]}\n",
       "Validation error: circular dependency detected: 'web' depends on 'web' at services.web.depends"},
      {"two-service cycle",
       "  a: {image: {name: n}, depends: [{service: b}]}\n  b: {image: {name: n}, depends: [{service: a}]}\n",
       "Validation error: circular dependency detected: 'b' depends on 'a' at services.b.depends"},
      {"three-service cycle",
       "  a: {image: {name: n}, depends: [{service: c}]}\n  b: {image: {name: n}, depends: [{service: a}]}\n"
       "  c: {image: {name: n}, depends: [{service: b}]}\n",
       "Validation error: circular dependency detected: 'b' depends on 'a' at services.b.depends"},
      {"diamond is no cycle",
       "  a: {image: {name: n}, depends: [{service: b}, {service: c}]}\n"
       "  b: {image: {name: n}, depends: [{service: d}]}\n  c: {image: {name: n}, depends: [{service: d}]}\n"
       "  d: {image: {name: n}}\n",
       "ok"},
      {"duplicate endpoint",
       "  web: {image: {name: n}, endpoints: [{name: main, protocol: tcp, port: 1}, {name: main, protocol: udp, port: 2}]}\n",
       "Validation error: duplicate endpoint 'main' at services.web.endpoints"},
      {"same endpoint name in two services",
       "  a: {image: {name: n}, endpoints: [{name: main, protocol: tcp, port: 1}]}\n"
       "  b: {image: {name: n}, endpoints: [{name: main, protocol: tcp, port: 1}]}\n",
       "ok"},
      {"cron without schedule", "  backup: {image: {name: n}, rtype: cron}\n",
       "Validation error: rtype: cron requires a schedule field at services.backup.schedule"},
      {"job with schedule", "  web: {image: {name: n}, rtype: job, schedule: '@daily'}\n",
       "Validation error: schedule field is only valid for rtype: cron at services.web.schedule"},
      {"service with schedule", "  web: {image: {name: n}, schedule: '@daily'}\n",
       "Validation error: schedule field is only valid for rtype: cron at services.web.schedule"},
      {"cron with schedule", "  backup: {image: {name: n}, rtype: cron, schedule: '0 0 3 * * *'}\n", "ok"},
      {"ttl 24h", "  web: {image: {name: n}, endpoints: [{name: a, protocol: tcp, port: 1, tunnel: {access: {max_ttl: 24h}}}]}\n",
       "ok"},
      {"ttl forever",
       "  web: {image: {name: n}, endpoints: [{name: a, protocol: tcp, port: 1},\n"
       "        {name: b, protocol: tcp, port: 2, tunnel: {enabled: false, access: {max_ttl: forever}}}]}\n",
       "Validation error: invalid tunnel max_ttl 'forever': invalid TTL format 'forever': expected number at 0 at "
       "services.web.endpoints[1].tunnel.access.max_ttl"},
      {"ttl 2x", "  web: {image: {name: n}, endpoints: [{name: a, protocol: tcp, port: 1, tunnel: {access: {max_ttl: 2x}}}]}\n",
       "Validation error: invalid tunnel max_ttl '2x': invalid TTL format '2x': unknown time unit \"x\", supported "
       "units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, years (and few variations) at "
       "services.web.endpoints[0].tunnel.access.max_ttl"},
      {"no access, no ttl", "  web: {image: {name: n}, endpoints: [{name: a, protocol: tcp, port: 1, tunnel: {access: {}}}]}\n",
       "ok"},
      {"env with =", "  web: {image: {name: n}, env: {'A=B': x}}\n",
       "Validation error: invalid environment variable 'A=B': name must not contain '=' at services.web.env"},
      {"env with NUL", "  web: {image: {name: n}, env: {\"A\\0B\": x}}\n",
       "Validation error: invalid environment variable 'A" + std::string(1, '\0') +
           "B': name must not contain a NUL character at services.web.env"},
      {"service name with dot", "  a.b: {image: {name: n}}\n",
       "Validation error: service name can only contain alphanumeric characters and hyphens at services.a.b"},
      {"service name path escape", "  ../x: {image: {name: n}}\n",
       "Validation error: service name must start with alphanumeric character at services.../x"},
      {"service name too long", "  " + std::string(64, 'a') + ": {image: {name: n}}\n",
       "Validation error: service name must be 1-63 characters at services." + std::string(64, 'a')},
      {"service name one letter", "  a: {image: {name: n}}\n", "ok"},
      {"empty service name", "  '': {image: {name: n}}\n", "Validation error: service name is empty at services"},

      // Replica hostnames "{service}-rep-{n}" fit 63 bytes for the largest n the scale allows.
      {"hostname of 63 bytes", "  " + a57 + fixed1, "ok"},
      {"hostname of 64 bytes", "  " + a58 + fixed1,
       "Validation error: service name is too long: the hostname of replica 1, '" + a58 +
           "-rep-1', would be 64 bytes (at most 63) at services." + a58},
      {"default scale reaches replica 10", "  " + a56 + ": {image: {name: n}}\n", "ok"},
      {"default scale, replica 10 too long", "  " + a57 + ": {image: {name: n}}\n",
       "Validation error: service name is too long: the hostname of replica 10, '" + a57 +
           "-rep-10', would be 64 bytes (at most 63) at services." + a57},
      {"manual scale reaches the request limit", "  " + a56 + ": {image: {name: n}, scale: [manual]}\n",
       "Validation error: service name is too long: the hostname of replica 100, '" + a56 +
           "-rep-100', would be 64 bytes (at most 63) at services." + a56},
      {"fixed 0 starts no replica", "  " + std::string(63, 'a') + ": {image: {name: n}, scale: [fixed, 0]}\n", "ok"},
      // Container ids "korvan.{deployment}.{service}.{n}" fit 128 bytes.
      {"container id of 128 bytes", "  " + a55 + fixed1, "ok", d63},
      {"container id of 129 bytes", "  " + a56 + fixed1,
       "Validation error: service name is too long for deployment '" + d63 + "': the container id of replica 1, "
       "'korvan." + d63 + "." + a56 + ".1', would be 129 bytes (at most 128) at services." + a56,
       d63},

      {"env with empty name", "  web: {image: {name: n}, env: {'': x}}\n",
       "Validation error: invalid environment variable '': name must not be empty at services.web.env"},
      {"env with a space", "  web: {image: {name: n}, env: {'A B': x}}\n",
       "Validation error: invalid environment variable 'A B': name must not contain white space at services.web.env"},
      {"env with a newline", "  web: {image: {name: n}, env: {\"A\\nB\": x}}\n",
       "Validation error: invalid environment variable 'A\nB': name must not contain white space at services.web.env"},
      {"env with a tab", "  web: {image: {name: n}, env: {\"\\tA\": x}}\n",
       "Validation error: invalid environment variable '\tA': name must not contain white space at services.web.env"},

      // Storage targets are clean absolute paths; tmpfs sizes are what the kernel takes.
      {"volume target escaping", "  web: {image: {name: n}, storage: [{type: named, name: data, target: ../../etc}]}\n",
       "Validation error: storage target '../../etc' must be a clean absolute path below '/': no '.', '..' or empty "
       "component at services.web.storage[0].target"},
      {"bind target with ..", "  web: {image: {name: n}, storage: [{type: tmpfs, target: /t},\n"
       "        {type: bind, source: /srv, target: /a/../etc}]}\n",
       "Validation error: storage target '/a/../etc' must be a clean absolute path below '/': no '.', '..' or empty "
       "component at services.web.storage[1].target"},
      {"anonymous target with //", "  web: {image: {name: n}, storage: [{type: anonymous, target: /a//b}]}\n",
       "Validation error: storage target '/a//b' must be a clean absolute path below '/': no '.', '..' or empty "
       "component at services.web.storage[0].target"},
      {"tmpfs target with a trailing /", "  web: {image: {name: n}, storage: [{type: tmpfs, target: /t/}]}\n",
       "Validation error: storage target '/t/' must be a clean absolute path below '/': no '.', '..' or empty "
       "component at services.web.storage[0].target"},
      {"target /", "  web: {image: {name: n}, storage: [{type: anonymous, target: /}]}\n",
       "Validation error: storage target '/' must be a clean absolute path below '/': no '.', '..' or empty "
       "component at services.web.storage[0].target"},
      {"s3 target relative", "  web: {image: {name: n}, storage: [{type: s3, bucket: b, target: data}]}\n",
       "Validation error: storage target 'data' must be a clean absolute path below '/': no '.', '..' or empty "
       "component at services.web.storage[0].target"},
      {"clean targets", "  web: {image: {name: n}, storage: [{type: anonymous, target: /var/lib/x.d},\n"
       "        {type: tmpfs, target: /a, size: 64Mi}, {type: tmpfs, target: /b, size: 64m},\n"
       "        {type: tmpfs, target: /c, size: '50%'}, {type: tmpfs, target: /d, size: '4096'},\n"
       "        {type: tmpfs, target: /e, size: 8388607Ti}]}\n",
       "ok"},
      {"tmpfs size 99999999Ti", "  web: {image: {name: n}, storage: [{type: tmpfs, target: /t, size: 99999999Ti}]}\n",
       "Validation error: tmpfs size '99999999Ti' must be a byte count of at most 8388607Ti (a number alone or with "
       "Ki, Mi, Gi, Ti, k, m, g or t) or a percentage of memory from 1% to 100% at services.web.storage[0].size"},
      {"tmpfs size 8388608t", "  web: {image: {name: n}, storage: [{type: tmpfs, target: /t, size: 8388608t}]}\n",
       "Validation error: tmpfs size '8388608t' must be a byte count of at most 8388607Ti (a number alone or with "
       "Ki, Mi, Gi, Ti, k, m, g or t) or a percentage of memory from 1% to 100% at services.web.storage[0].size"},
      {"tmpfs size 64 MB", "  web: {image: {name: n}, storage: [{type: tmpfs, target: /t, size: 64MB}]}\n",
       "Validation error: tmpfs size '64MB' must be a byte count of at most 8388607Ti (a number alone or with "
       "Ki, Mi, Gi, Ti, k, m, g or t) or a percentage of memory from 1% to 100% at services.web.storage[0].size"},
      {"tmpfs size 101%", "  web: {image: {name: n}, storage: [{type: tmpfs, target: /t, size: '101%'}]}\n",
       "Validation error: tmpfs size '101%' must be a byte count of at most 8388607Ti (a number alone or with "
       "Ki, Mi, Gi, Ti, k, m, g or t) or a percentage of memory from 1% to 100% at services.web.storage[0].size"},

      {"env value with NUL", "  web: {image: {name: n}, env: {A: \"x\\0y\"}}\n",
       "Validation error: invalid environment variable 'A': value must not contain a NUL character at services.web.env"},
      {"args with NUL", "  web: {image: {name: n}, command: {args: [sh, \"-c\\0x\"]}}\n",
       "Validation error: command must not contain a NUL character at services.web.command.args[1]"},
      {"entrypoint with NUL", "  web: {image: {name: n}, command: {entrypoint: [\"\\0\"]}}\n",
       "Validation error: command must not contain a NUL character at services.web.command.entrypoint[0]"},
      {"workdir with NUL", "  web: {image: {name: n}, command: {workdir: \"/a\\0\"}}\n",
       "Validation error: command must not contain a NUL character at services.web.command.workdir"},
      {"health command with NUL",
       "  web: {image: {name: n}, health: {check: {type: command, command: \"true\\0\"}}}\n",
       "Validation error: command must not contain a NUL character at services.web.health.check.command"},

      {"named volume escaping the volume directory",
       "  web: {image: {name: n}, storage: [{type: named, name: data, target: /d},\n"
       "        {type: named, name: '../../../../etc', target: /e}]}\n",
       "Validation error: named volume name '../../../../etc' must be 1-63 lower-case letters, digits and hyphens, "
       "starting and ending with a letter or digit at services.web.storage[1].name"},
      {"named volume with upper case", "  web: {image: {name: n}, storage: [{type: named, name: Data, target: /d}]}\n",
       "Validation error: named volume name 'Data' must be 1-63 lower-case letters, digits and hyphens, starting and "
       "ending with a letter or digit at services.web.storage[0].name"},
      {"named volume '.'", "  web: {image: {name: n}, storage: [{type: named, name: '.', target: /d}]}\n",
       "Validation error: named volume name '.' must be 1-63 lower-case letters, digits and hyphens, starting and "
       "ending with a letter or digit at services.web.storage[0].name"},
      {"named volume of 63 characters",
       "  web: {image: {name: n}, storage: [{type: named, name: " + std::string(63, 'v') + ", target: /d}]}\n", "ok"},

      // One proxy listener per port: the same port and path in two services cannot reach both.
      {"one port and path in two services", "  alpha: " + http8080("") + "\n  beta: " + http8080("") + "\n",
       "Validation error: port 8080 with path '/' is also an endpoint of service 'alpha': the proxy would send every "
       "request for it to one of the two at services.beta.endpoints[0].port"},
      {"same path up to trailing slashes", "  alpha: " + http8080(", path: /api") + "\n  beta: " +
           http8080(", path: /api//", "websocket") + "\n",
       "Validation error: port 8080 with path '/api' is also an endpoint of service 'alpha': the proxy would send "
       "every request for it to one of the two at services.beta.endpoints[0].port"},
      {"paths told apart on one port", "  alpha: " + http8080(", path: /api") + "\n  beta: " + http8080("") + "\n",
       "ok"},
      {"tcp endpoints of two services on one port",
       "  a: {image: {name: n}, endpoints: [{name: db, protocol: tcp, port: 5432}]}\n"
       "  b: {image: {name: n}, endpoints: [{name: db, protocol: tcp, port: 5432}]}\n",
       "ok"},
      {"one service, two endpoints on one port",
       "  a: {image: {name: n}, endpoints: [{name: w, protocol: http, port: 80}, {name: s, protocol: websocket, port: "
       "80}]}\n",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(spec_with(c.services, "version: v1\ndeployment: " + c.deployment + "\n")), c.result);
  }
}

// Under host networking replicas share the host's ports.
TEST(WholeSpecChecks, HostNetwork) {
  struct Case {
    std::string name;
    std::string services;
    std::string result;
  };
  const std::string scale_text =
      " replicas, but under host networking every replica binds the same host ports and only one can run; give it "
      "scale: {mode: fixed, replicas: 1} at services.web.scale";
  const Case cases[] = {
      {"one replica with an endpoint",
       "  web: {image: {name: n}, scale: [fixed, 1], endpoints: [{name: h, protocol: http, port: 80}]}\n", "ok"},
      {"two fixed replicas",
       "  web: {image: {name: n}, scale: [fixed, 2], endpoints: [{name: h, protocol: http, port: 80}]}\n",
       "service has endpoints and may run up to 2" + scale_text},
      {"default adaptive scale", "  web: {image: {name: n}, endpoints: [{name: h, protocol: tcp, port: 80}]}\n",
       "service has endpoints and may run up to 10" + scale_text},
      {"adaptive 1-1", "  web: {image: {name: n}, scale: [adaptive, 1, 1], endpoints: [{name: h, protocol: udp, port: 53}]}\n",
       "ok"},
      {"manual", "  web: {image: {name: n}, scale: [manual], endpoints: [{name: h, protocol: http, port: 80}]}\n",
       "service has endpoints and may run up to 100" + scale_text},
      {"many replicas without endpoints", "  web: {image: {name: n}, scale: [fixed, 5]}\n", "ok"},
      {"http and tcp of two services on one port",
       "  a: {image: {name: n}, scale: [fixed, 1], endpoints: [{name: h, protocol: http, port: 80, path: /a}]}\n"
       "  b: {image: {name: n}, scale: [fixed, 1], endpoints: [{name: t, protocol: tcp, port: 80}]}\n",
       "tcp port 80 is also an endpoint of service 'a': under host networking both would bind it on the host at "
       "services.b.endpoints[0].port"},
      {"tcp and udp of two services on one port",
       "  a: {image: {name: n}, scale: [fixed, 1], endpoints: [{name: h, protocol: tcp, port: 53}]}\n"
       "  b: {image: {name: n}, scale: [fixed, 1], endpoints: [{name: t, protocol: udp, port: 53}]}\n",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = read_and_validate_spec(spec_with(c.services));
    ASSERT_TRUE(std::holds_alternative<DeploymentSpec>(spec)) << std::get<SpecError>(spec).to_string();
    auto e = check_host_network(std::get<DeploymentSpec>(spec));
    EXPECT_EQ(e ? e->to_string() : "ok", c.result);
  }
}

TEST(WholeSpecChecks, FixedOrder) {
  struct Case {
    std::string name;
    std::string services;
    std::string result;
  };
  const Case cases[] = {
      {"field rule before any check",
       "  web: {image: {name: ' '}, depends: [{service: db}]}\n",
       "Validation error: services[0].image.name: image name cannot be empty at "},
      {"unknown dependency before duplicate endpoint",
       "  web: {image: {name: n}, depends: [{service: db}], endpoints: [{name: m, protocol: tcp, port: 1}, {name: m, "
       "protocol: tcp, port: 1}]}\n",
       "Validation error: dependency references unknown service 'db' at services.web.depends"},
      {"unknown dependency before cycle",
       "  a: {image: {name: n}, depends: [{service: a}]}\n  b: {image: {name: n}, depends: [{service: zz}]}\n",
       "Validation error: dependency references unknown service 'zz' at services.b.depends"},
      {"cycle before duplicate endpoint",
       "  a: {image: {name: n}, depends: [{service: a}], endpoints: [{name: m, protocol: tcp, port: 1}, {name: m, "
       "protocol: tcp, port: 1}]}\n",
       "Validation error: circular dependency detected: 'a' depends on 'a' at services.a.depends"},
      {"duplicate endpoint before schedules",
       "  a: {image: {name: n}, rtype: cron, endpoints: [{name: m, protocol: tcp, port: 1}, {name: m, protocol: tcp, "
       "port: 1}]}\n",
       "Validation error: duplicate endpoint 'm' at services.a.endpoints"},
      {"schedules before tunnels",
       "  a: {image: {name: n}, rtype: cron, endpoints: [{name: m, protocol: tcp, port: 1, tunnel: {access: {max_ttl: "
       "x}}}]}\n",
       "Validation error: rtype: cron requires a schedule field at services.a.schedule"},
      {"service names first", "  a_b: {image: {name: n}, depends: [{service: zz}]}\n",
       "Validation error: service name can only contain alphanumeric characters and hyphens at services.a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(spec_with(c.services)), c.result);
  }
}

TEST(WholeSpecChecks, TunnelPortsAcceptEverySixteenBitValue) {
  EXPECT_FALSE(check_tunnel_ports("t", TunnelDefinition{"a", "b", 0, 65535}));
  EXPECT_EQ(verdict("version: v1\ndeployment: demo\ntunnels:\n  t: {from: a, to: b, local_port: 0, remote_port: 0}\n"),
            "ok");
}

TEST(ParseAndValidate, ErrorChainsAndResult) {
  auto bad = parse_and_validate_spec(spec_with("  web: {image: {name: n}, depends: [{service: db}]}\n"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_EQ(bad.error().frames().size(), 2u);
  EXPECT_EQ(bad.error().message(), "Validation error: dependency references unknown service 'db' at services.web.depends");
  EXPECT_TRUE(bad.error().has(Errc::Validation));

  auto unread = parse_and_validate_spec("version: v1\n");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().message(), "YAML parse error: missing field `deployment` at line 1 column 1");
  EXPECT_TRUE(unread.error().has(Errc::YamlError));

  // A spec that passes every rule comes back exactly as read.
  const std::string text = spec_with("  web: {image: {name: n}, env: {A: b}}\n");
  auto good = parse_and_validate_spec(text);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, std::get<DeploymentSpec>(read_spec(text)));
}

}  // namespace
}  // namespace korvan::spec
