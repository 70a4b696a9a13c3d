#include "core/src/shared_library.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace korvan::core {

namespace {

// The libraries opened so far, by the name they were asked for. Never
// destroyed: a library's functions may be called until the process ends,
// from threads that outlive static destruction.
struct Opened {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<const SharedLibrary>, std::less<>> by_name;
};

Opened& opened() {
  static Opened* table = new Opened;
  return *table;
}

// The loader's reason, without the library's name it usually starts with.
std::string loader_reason(const std::string& name) {
  const char* text = ::dlerror();
  std::string reason = text ? text : "unknown reason";
  const std::string prefix = name + ": ";
  if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

Result<const SharedLibrary*> SharedLibrary::open(const std::string& name) {
  Opened& table = opened();
  // Held across the open, so that two threads asking at once open it once.
  std::lock_guard lock(table.mu);
  if (auto it = table.by_name.find(name); it != table.by_name.end()) return it->second.get();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error::make("Failed to load " + name + ": " + loader_reason(name));
  auto& entry = table.by_name[name];
  entry.reset(new SharedLibrary(name, handle));
  return entry.get();
}

Status SharedLibrary::load(const std::string& name, std::initializer_list<Wanted> wanted) {
  auto library = open(name);
  if (!library) return std::move(library).error();
  return (*library)->resolve(wanted);
}

Result<void*> SharedLibrary::address(const char* symbol) const {
  void* found = ::dlsym(handle_, symbol);
  if (!found) {
    ::dlerror();  // the loader's text is consumed, not left for another caller
    return Error::make("Failed to load " + name_ + ": no symbol " + symbol);
  }
  return found;
}

Status SharedLibrary::resolve(std::initializer_list<Wanted> wanted) const {
  std::vector<void*> found;
  found.reserve(wanted.size());
  for (const auto& w : wanted) {
    auto a = address(w.symbol_);
    if (!a) return std::move(a).error();
    found.push_back(*a);
  }
  std::size_t i = 0;
  for (const auto& w : wanted) w.assign_(w.slot_, found[i++]);
  return ok();
}

}  // namespace korvan::core
