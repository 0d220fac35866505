#ifndef PW_PLATFORM_SHARED_LIBRARY_POSIX_H_
#define PW_PLATFORM_SHARED_LIBRARY_POSIX_H_

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/load_once.h"

// A system library opened when the program first needs it, rather than
// linked, so that starting the service loads nothing it may never use.
// Internal to the POSIX files of the platform layer.
namespace pw::detail {

class SharedLibrary {
 public:
  // Opens `soname`, kept open for the process's life. The error reads
  // "cannot load WHAT: " and the loader's reason.
  Error open(const char* soname, std::string_view what) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_) return Error();
    const char* why = dlerror();
    return newError("cannot load " + std::string(what) + ": " + (why ? why : "unknown error"));
  }

  // Points `fn` at the library's function `name`; a function the library
  // lacks leaves it null and the library incomplete.
  template <class Fn>
  void find(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(dlsym(handle_, name));
    complete_ = complete_ && fn != nullptr;
  }

  // Whether every function asked for was found; if not, an error that
  // names the library and the oldest version that has them all.
  Error missing(std::string_view what, std::string_view oldest) const {
    if (complete_) return Error();
    return newError("cannot load " + std::string(what) + ": a function is missing (" + std::string(what) +
                    " older than " + std::string(oldest) + ")");
  }

 private:
  void* handle_ = nullptr;
  bool complete_ = true;
};

}  // namespace pw::detail

#endif  // PW_PLATFORM_SHARED_LIBRARY_POSIX_H_
