#pragma once

#include "base/task/Closure.h"

namespace quorvex {

// Counts the runs of closures made by Make() and the release of their
// captures (when a closure is destroyed, run or not). Main thread only.
struct ClosureProbe {
  int runs = 0;
  int releases = 0;

  Closure Make() {
    return [hold = Hold(this)] { ++hold.probe->runs; };
  }

 private:
  struct Hold {
    explicit Hold(ClosureProbe* probe) : probe(probe) {}
    Hold(Hold&& other) noexcept : probe(other.probe) { other.probe = nullptr; }
    Hold(const Hold&) = delete;
    ~Hold() {
      if (probe) ++probe->releases;
    }
    ClosureProbe* probe;
  };
};

}  // namespace quorvex
