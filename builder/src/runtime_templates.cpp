#include "builder/src/runtime_templates.hpp"

#include <string>

namespace korvan::builder {

namespace {

constexpr std::string_view kNodeFiles[] = {"package.json"};
constexpr std::string_view kPythonFiles[] = {"requirements.txt", "pyproject.toml", "setup.py"};
constexpr std::string_view kRustFiles[] = {"Cargo.toml"};
constexpr std::string_view kGoFiles[] = {"go.mod"};
constexpr std::string_view kDenoFiles[] = {"deno.json", "deno.jsonc"};
constexpr std::string_view kBunFiles[] = {"bun.lockb"};

const RuntimeTemplateInfo kTemplates[] = {
    {RuntimeTemplate::Node20, "node20", "Node.js 20 (LTS) - Alpine-based, production optimized", kNodeFiles},
    {RuntimeTemplate::Node22, "node22", "Node.js 22 (Current) - Alpine-based, production optimized", kNodeFiles},
    {RuntimeTemplate::Python312, "python312", "Python 3.12 - Slim Debian-based with pip", kPythonFiles},
    {RuntimeTemplate::Python313, "python313", "Python 3.13 - Slim Debian-based with pip", kPythonFiles},
    {RuntimeTemplate::Rust, "rust", "Rust - Static musl binary, minimal Alpine runtime", kRustFiles},
    {RuntimeTemplate::Go, "go", "Go - Static binary, minimal Alpine runtime", kGoFiles},
    {RuntimeTemplate::Deno, "deno", "Deno - Official runtime with TypeScript support", kDenoFiles},
    {RuntimeTemplate::Bun, "bun", "Bun - Fast JavaScript runtime and bundler", kBunFiles},
};

struct Alias {
  std::string_view name;
  RuntimeTemplate template_id;
};
// The bare "node" and "python" choose the older of the two versions.
constexpr Alias kAliases[] = {
    {"node20", RuntimeTemplate::Node20},       {"node-20", RuntimeTemplate::Node20},
    {"nodejs20", RuntimeTemplate::Node20},     {"node", RuntimeTemplate::Node20},
    {"node22", RuntimeTemplate::Node22},       {"node-22", RuntimeTemplate::Node22},
    {"nodejs22", RuntimeTemplate::Node22},     {"python312", RuntimeTemplate::Python312},
    {"python-312", RuntimeTemplate::Python312}, {"python3.12", RuntimeTemplate::Python312},
    {"python", RuntimeTemplate::Python312},    {"python313", RuntimeTemplate::Python313},
    {"python-313", RuntimeTemplate::Python313}, {"python3.13", RuntimeTemplate::Python313},
    {"rust", RuntimeTemplate::Rust},           {"rs", RuntimeTemplate::Rust},
    {"go", RuntimeTemplate::Go},               {"golang", RuntimeTemplate::Go},
    {"deno", RuntimeTemplate::Deno},           {"bun", RuntimeTemplate::Bun},
};

// The final stage re-declares NODE_ENV: a global ARG is visible inside a
// stage only through such a declaration.
constexpr std::string_view kNode20 = R"(# Node.js 20 runtime template
# Installs production dependencies in a builder stage, then copies them into a slim image.
ARG NODE_ENV=production

FROM node:20-alpine AS builder
WORKDIR /app
COPY package*.json ./
RUN --mount=type=cache,target=/root/.npm \
    npm ci --only=production

FROM node:20-alpine
ARG NODE_ENV
WORKDIR /app
COPY --from=builder /app/node_modules ./node_modules
COPY . .
ENV NODE_ENV=${NODE_ENV}
USER node
CMD ["node", "index.js"]
)";

constexpr std::string_view kNode22 = R"(# Node.js 22 runtime template
# Installs production dependencies in a builder stage, then copies them into a slim image.
ARG NODE_ENV=production

FROM node:22-alpine AS builder
WORKDIR /app
COPY package*.json ./
RUN --mount=type=cache,target=/root/.npm \
    npm ci --only=production

FROM node:22-alpine
ARG NODE_ENV
WORKDIR /app
COPY --from=builder /app/node_modules ./node_modules
COPY . .
ENV NODE_ENV=${NODE_ENV}
USER node
CMD ["node", "index.js"]
)";

constexpr std::string_view kPython312 = R"(# Python 3.12 runtime template
# Builds wheels with the compiler toolchain, then ships only the installed packages.

FROM python:3.12-slim AS builder
WORKDIR /app
RUN apt-get update && \
    apt-get install -y --no-install-recommends build-essential && \
    rm -rf /var/lib/apt/lists/*
COPY requirements.txt ./
RUN --mount=type=cache,target=/root/.cache/pip \
    pip install --user -r requirements.txt

FROM python:3.12-slim
WORKDIR /app
COPY --from=builder /root/.local /root/.local
ENV PATH=/root/.local/bin:$PATH
COPY . .
CMD ["python", "main.py"]
)";

constexpr std::string_view kPython313 = R"(# Python 3.13 runtime template
# Builds wheels with the compiler toolchain, then ships only the installed packages.

FROM python:3.13-slim AS builder
WORKDIR /app
RUN apt-get update && \
    apt-get install -y --no-install-recommends build-essential && \
    rm -rf /var/lib/apt/lists/*
COPY requirements.txt ./
RUN --mount=type=cache,target=/root/.cache/pip \
    pip install --user -r requirements.txt

FROM python:3.13-slim
WORKDIR /app
COPY --from=builder /root/.local /root/.local
ENV PATH=/root/.local/bin:$PATH
COPY . .
CMD ["python", "main.py"]
)";

// A failed compile fails the step; only the copies after a successful one are
// tolerant: the release binary goes to /app/app under its package name when
// that can be read from Cargo.toml, else every release file lands in /app.
// target/ is a cache mount, so the final copy of /app takes the sources and
// the binary but not the build tree.
constexpr std::string_view kRust = R"dockerfile(# Rust runtime template
# Builds a static musl binary and runs it on a minimal Alpine image.

FROM rust:alpine AS builder
WORKDIR /app
RUN apk add --no-cache musl-dev
COPY Cargo.toml Cargo.lock ./
COPY src ./src
RUN --mount=type=cache,target=/usr/local/cargo/registry \
    --mount=type=cache,target=/usr/local/cargo/git \
    --mount=type=cache,target=/app/target \
    cargo build --release && \
    { cp "target/release/$(grep -m1 name Cargo.toml | cut -d '"' -f2)" /app/app 2>/dev/null || \
      cp target/release/* /app/ 2>/dev/null || true; }

FROM alpine:latest
WORKDIR /app
COPY --from=builder /app/ ./
CMD ["./app"]
)dockerfile";

constexpr std::string_view kGo = R"(# Go runtime template
# Builds a static binary and runs it on a minimal Alpine image.

FROM golang:alpine AS builder
WORKDIR /app
RUN apk add --no-cache git
COPY go.mod go.sum ./
RUN --mount=type=cache,target=/go/pkg/mod \
    --mount=type=cache,target=/root/.cache/go-build \
    go mod download
COPY . .
RUN --mount=type=cache,target=/go/pkg/mod \
    --mount=type=cache,target=/root/.cache/go-build \
    CGO_ENABLED=0 GOOS=linux go build -ldflags="-w -s" -o app .

FROM alpine:latest
WORKDIR /app
RUN apk add --no-cache ca-certificates
COPY --from=builder /app/app ./
CMD ["./app"]
)";

constexpr std::string_view kDeno = R"(# Deno runtime template
# Caches dependencies, then runs main.ts with network, read and env access.
FROM denoland/deno:latest
WORKDIR /app
COPY deno.json* deno.lock* deps.ts* ./
RUN deno cache deps.ts 2>/dev/null || true
COPY . .
RUN deno cache main.ts
USER deno
CMD ["run", "--allow-net", "--allow-read", "--allow-env", "main.ts"]
)";

constexpr std::string_view kBun = R"(# Bun runtime template
# Installs production dependencies in a builder stage, then runs index.ts.

FROM oven/bun:latest AS builder
WORKDIR /app
COPY package.json bun.lockb* ./
RUN bun install --frozen-lockfile --production

FROM oven/bun:latest
WORKDIR /app
COPY --from=builder /app/node_modules ./node_modules
COPY . .
USER bun
CMD ["bun", "run", "index.ts"]
)";

constexpr std::string_view kDockerfiles[] = {kNode20, kNode22, kPython312, kPython313, kRust, kGo, kDeno, kBun};

}  // namespace

std::span<const RuntimeTemplateInfo> list_templates() { return kTemplates; }

const RuntimeTemplateInfo& template_info(RuntimeTemplate t) { return kTemplates[static_cast<size_t>(t)]; }

std::optional<RuntimeTemplate> runtime_template_from_name(std::string_view name) {
  // Every alias is ASCII, and no non-ASCII character lower-cases into one that
  // could complete an alias, so ASCII lower-casing decides the same as full
  // Unicode lower-casing would.
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& alias : kAliases)
    if (alias.name == lower) return alias.template_id;
  return std::nullopt;
}

std::string_view runtime_template_dockerfile(RuntimeTemplate t) { return kDockerfiles[static_cast<size_t>(t)]; }

}  // namespace korvan::builder
