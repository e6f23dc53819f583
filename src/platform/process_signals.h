// The process context: cancelled by SIGINT or SIGTERM.
//
// The signals are blocked in every thread and collected by one watcher
// thread, so no handler runs async-signal-unsafe code. Create one, in main,
// before any other thread starts; it owns the watcher thread.
#pragma once

#include <memory>

#include "base/context.h"

namespace zarn::platform {

class ProcessSignals {
 public:
  ProcessSignals();
  ~ProcessSignals();  // stops watching and restores the signal mask
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;
  const Context& context() const { return context_; }

 private:
  Context context_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::platform
