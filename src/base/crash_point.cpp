/*
 * Keeps one process-wide hook in an atomic, storing with release and loading with acquire, so
 * threads may race here.
 */
#include "base/crash_point.h"

#include <atomic>

namespace pw {
namespace {

std::atomic<CrashHook> installed{nullptr};

}  // namespace

void crashPoint(std::string_view name, std::string_view detail) {
  if (CrashHook hook = installed.load(std::memory_order_acquire)) hook(name, detail);
}

void setCrashHook(CrashHook hook) { installed.store(hook, std::memory_order_release); }

}  // namespace pw
