#include "api/src/handlers/deployments.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "api/src/json_out.hpp"
#include "spec/src/reader.hpp"

namespace korvan::api {

namespace {

std::uint64_t next_list_cache_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

struct DeploymentListCache {
  // Names this cache to the threads' copies below: unlike its address, never
  // reused by a later cache.
  const std::uint64_t id = next_list_cache_id();
  std::mutex mu;  // held only to copy the fields below
  std::optional<std::uint64_t> generation;
  std::shared_ptr<const std::string> body;
};

std::shared_ptr<DeploymentListCache> make_deployment_list_cache() {
  return std::make_shared<DeploymentListCache>();
}

namespace {

// A thread's own handle on the last list answer it took from a cache. Every
// request of the server's event loops that the answer serves would otherwise
// lock the cache's mutex and count references on the answer's shared
// control block: cache lines that all loops write, for an answer that is the
// same. The handle's control block is the thread's own (it holds the shared
// answer, which it aliases), and the generation it was taken at decides as
// for the cache itself. It keeps at most one answer alive per thread, until
// the thread takes another or ends.
struct ThreadListCopy {
  std::uint64_t cache_id = 0;  // 0: none
  std::uint64_t generation = 0;
  std::shared_ptr<const std::string> body;
};

// Not inlined, so that a coroutine resumed on another thread cannot reuse the
// address of the thread it started on.
[[gnu::noinline]] ThreadListCopy& thread_list_copy() {
  thread_local ThreadListCopy copy;
  return copy;
}

void keep_for_thread(const DeploymentListCache& cache, std::uint64_t generation,
                     const std::shared_ptr<const std::string>& body) {
  ThreadListCopy& copy = thread_list_copy();
  copy.cache_id = cache.id;
  copy.generation = generation;
  auto holder = std::make_shared<std::shared_ptr<const std::string>>(body);
  copy.body = std::shared_ptr<const std::string>(holder, body.get());
}

struct CreateDeploymentRequest {
  std::string spec;
};

const core::JsonRecord<CreateDeploymentRequest>& create_request_record() {
  static const core::JsonRecord<CreateDeploymentRequest> r(
      "struct CreateDeploymentRequest",
      {core::json_required("spec", &CreateDeploymentRequest::spec)}, core::JsonUnknownKeys::Skip);
  return r;
}

std::vector<std::string> service_names(const spec::DeploymentSpec& spec) {
  std::vector<std::string> names;
  names.reserve(spec.services.size());
  for (const auto& [name, svc] : spec.services) names.push_back(name);
  // The spec keeps its services in a hash map; sorting gives clients a stable
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string details_json(const StoredDeployment& d) {
  JsonOut j;
  j.begin_object().key("name").string(d.name).key("status").string(d.status.text());
  j.key("services").begin_array();
  for (const auto& name : service_names(d.spec)) j.string(name);
  j.end_array();
  j.key("created_at").string(format_timestamp(d.created_at));
  j.key("updated_at").string(format_timestamp(d.updated_at));
  j.end_object();
  return std::move(j).take();
}

HttpResponse not_found(const std::string& name) {
  return ApiError::not_found("Deployment '" + name + "' not found").into_response();
}

// The roles that may change the deployments collection; "admin" always passes.
ApiResult<bool> require_deployer(const AuthUser& user) {
  return user.require_any_role({"deployer", "operator"}, "deployer");
}

}  // namespace

core::Task<HttpResponse> list_deployments(const RequestContext& ctx, const DeploymentsState& state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  // The generation is read before the list: an answer cached under it can
  // only be newer than the contents it names, never older.
  std::optional<std::uint64_t> generation = state.list_cache ? state.storage->generation() : std::nullopt;
  if (generation) {
    const ThreadListCopy& mine = thread_list_copy();
    if (mine.cache_id == state.list_cache->id && mine.generation == *generation && mine.body)
      co_return json_response(200, mine.body);
    std::shared_ptr<const std::string> cached;
    {
      std::lock_guard lock(state.list_cache->mu);
      if (state.list_cache->generation == generation) cached = state.list_cache->body;
    }
    if (cached) {
      keep_for_thread(*state.list_cache, *generation, cached);
      co_return json_response(200, std::move(cached));
    }
  }
  auto records = co_await state.storage->list();
  if (!records) co_return storage_error_response(records.error());
  JsonOut out;
  out.reserve(records->size() * 128 + 16);
  out.begin_array();
  for (const auto& d : *records) {
    out.begin_object()
        .key("name").string(d->name)
        .key("status").string(d->status.text())
        .key("service_count").number(std::uint64_t{d->spec.services.size()})
        .key("created_at").string(format_timestamp(d->created_at))
        .end_object();
  }
  out.end_array();
  std::string body = std::move(out).take();
  if (!generation) co_return json_response(200, std::move(body));
  auto shared = std::make_shared<const std::string>(std::move(body));
  {
    std::lock_guard lock(state.list_cache->mu);
    state.list_cache->generation = generation;
    state.list_cache->body = shared;
  }
  keep_for_thread(*state.list_cache, *generation, shared);
  co_return json_response(200, std::move(shared));
}

core::Task<HttpResponse> create_deployment(const RequestContext& ctx, const DeploymentsState& state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto body = extract_json(ctx.request, create_request_record().reader());
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  auto allowed = require_deployer(user.value());
  if (!allowed.ok()) co_return allowed.error().into_response();

  // The spec reader bounds nesting and alias expansion, so hostile texts fail
  // here like any other bad spec.
  auto parsed = spec::read_and_validate_spec(std::get<CreateDeploymentRequest>(body).spec);
  if (auto* err = std::get_if<spec::SpecError>(&parsed))
    co_return ApiError::bad_request("Invalid spec: " + err->to_string()).into_response();

  StoredDeployment record;
  record.spec = std::move(std::get<spec::DeploymentSpec>(parsed));
  record.name = record.spec.deployment;
  record.status = DeploymentStatus{};
  record.created_at = timestamp_now();
  record.updated_at = record.created_at;
  std::string answer = details_json(record);
  auto stored = co_await state.storage->store(std::move(record));
  if (!stored) co_return storage_error_response(stored.error());
  co_return json_response(201, std::move(answer));
}

core::Task<HttpResponse> get_deployment(const RequestContext& ctx, const DeploymentsState& state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto params = extract_path(ctx.params, {"name"});
  if (auto* refused = std::get_if<HttpResponse>(&params)) co_return std::move(*refused);
  const std::string& name = std::get<0>(params)[0];
  auto found = co_await state.storage->get(name);
  if (!found) co_return storage_error_response(found.error());
  if (!*found) co_return not_found(name);
  co_return json_response(200, details_json(**found));
}

core::Task<HttpResponse> delete_deployment(const RequestContext& ctx, const DeploymentsState& state) {
  auto user = authenticate(ctx.request, ctx.auth_state);
  if (!user.ok()) co_return user.error().into_response();
  auto params = extract_path(ctx.params, {"name"});
  if (auto* refused = std::get_if<HttpResponse>(&params)) co_return std::move(*refused);
  auto allowed = require_deployer(user.value());
  if (!allowed.ok()) co_return allowed.error().into_response();
  const std::string& name = std::get<0>(params)[0];
  auto removed = co_await state.storage->remove(name);
  if (!removed) co_return storage_error_response(removed.error());
  if (!*removed) co_return not_found(name);
  co_return empty_response(204);
}

}  // namespace korvan::api
