#pragma once
// A shared library opened while the program runs rather than linked: for a
// library that only some runs use, linking it costs every start of the
// program its loading and symbol lookups.
//
// A library is opened at most once per process, whichever threads ask for it
// at once, and never closed: whatever is taken from it stays valid for the
// life of the process. Its symbols are resolved when it is opened and kept to
// itself (RTLD_NOW | RTLD_LOCAL), so a library cannot change what the
// program's own symbols mean.

#include <initializer_list>
#include <string>

#include "core/src/error.hpp"

namespace korvan::core {

class SharedLibrary {
 public:
  // A symbol to take from the library and the pointer that receives it:
  // {"inflate", inflate_fn} with `inflate_fn` of the function's pointer type.
  class Wanted {
   public:
    template <class T>
    Wanted(const char* symbol, T*& slot)
        : symbol_(symbol), slot_(&slot), assign_([](void* slot, void* address) {
            *static_cast<T**>(slot) = reinterpret_cast<T*>(address);
          }) {}

   private:
    friend class SharedLibrary;
    const char* symbol_;
    void* slot_;
    void (*assign_)(void* slot, void* address);
  };

  // The library `name` (a file name the dynamic linker looks for in its
  // usual places, or a path), opened by the first call that asks for it; the
  // same library for every later call. Fails with "Failed to load <name>:"
  // and the loader's reason; a failed open is tried again by the next call.
  static Result<const SharedLibrary*> open(const std::string& name);

  // Opens `name` and takes every wanted symbol from it; on any failure none
  // of the pointers is changed.
  static Status load(const std::string& name, std::initializer_list<Wanted> wanted);

  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& name() const { return name_; }

  // The address of `symbol`, or an error naming it and the library.
  Result<void*> address(const char* symbol) const;

  // Sets every wanted pointer, or fails naming the first symbol the library
  // lacks and leaves all of them as they were.
  Status resolve(std::initializer_list<Wanted> wanted) const;

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  const std::string name_;
  void* const handle_;
};

}  // namespace korvan::core
