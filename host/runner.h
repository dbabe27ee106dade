// runner - runs one piece of work per record on N threads, each thread with its own parser
// instance, and hands the outcomes back on the calling thread in input order; and the progress
// line of long runs.
#ifndef CORVALE_HOST_RUNNER_H
#define CORVALE_HOST_RUNNER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "host/input.h"

namespace fixhost {

// What one record gave: text for standard output and for standard error, and its status.
struct Outcome {
  enum class Status { Ok, Failed, Differs, Skipped };
  Status status = Status::Ok;
  std::string out;
  std::string err;
};

// Calls work(index, worker) for every index in [0, count), on `workers` threads (the calling
// thread alone when workers is 1); worker is the thread's number in [0, workers), so work can use
// per-thread state without a lock. emit(index, outcome) is called on the calling thread, in index
// order, as soon as each outcome is ready. An exception that escapes work fails that record.
void runOrdered(size_t count, int workers, const std::function<Outcome(size_t, int)>& work,
                const std::function<void(size_t, Outcome&)>& emit);

// "fixhost: 12000 messages, 41000/s, 37% read" on standard error, redrawn in place a few times a
// second; shown only when standard error is a terminal and quiet is false. The part read is that
// of files, when all of them have a known size.
class Progress {
 public:
  Progress(const InputFiles& files, bool quiet);
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(size_t done);
  // Removes the line; call before writing anything else to standard error.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  const InputFiles& files_;
  uint64_t total_ = 0;  // bytes of all files; 0: not known
  bool shows_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
};

}  // namespace fixhost

#endif  // CORVALE_HOST_RUNNER_H
