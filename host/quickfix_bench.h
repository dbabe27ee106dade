// quickfix_bench - QuickFIX, a general FIX engine, timed on the same messages as the plug-in, so
// that fixhost bench can show both side by side. Built only when QuickFIX is found; this header
// stays within C++14, as QuickFIX's own headers need that language level.
#ifndef CORVALE_HOST_QUICKFIX_BENCH_H
#define CORVALE_HOST_QUICKFIX_BENCH_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fixhost {

// The messages, each with the data dictionary of its level (FIXT.1.1 messages with the FIXT11
// session dictionary and the FIX50SP2 application dictionary), and each parsed once beforehand
// for toString.
class QuickFixBench {
 public:
  // Throws std::runtime_error when a dictionary cannot be loaded or a message cannot be parsed.
  QuickFixBench(const std::string& dictionaryDir, const std::vector<std::string>& messages);
  ~QuickFixBench();
  QuickFixBench(const QuickFixBench&) = delete;
  QuickFixBench& operator=(const QuickFixBench&) = delete;

  // Parses every message with its dictionary and visits every field of it (header, body and
  // trailer, every group entry), reading each value; returns the number of fields seen.
  size_t parseVisit();
  // toString of every message parsed beforehand; returns the bytes written.
  size_t toString();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fixhost

#endif  // CORVALE_HOST_QUICKFIX_BENCH_H
