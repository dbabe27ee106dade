// Times the loading of metadata files (read, validation, indexes) as the plug-in loads them:
//   mtx_load [--repeat N] FILE...
// prints per file the median and the fastest of N loads (default 21) in milliseconds. With
// --repeat 1 under callgrind (--toggle-collect='*fromFile*') it counts one load's instructions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mtx/mtx.h"

namespace {

// One load of path in milliseconds; exits with the reason when the file is rejected.
double timedLoad(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  const auto image = mtx::MetadataImage::fromFile(path, &reason);
  const auto stop = std::chrono::steady_clock::now();
  if (!image) {
    std::fprintf(stderr, "mtx_load: %s: %s\n", path.c_str(), reason.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 21;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: mtx_load [--repeat N] FILE...\n");
    return 2;
  }
  for (const std::string& path : files) {
    std::vector<double> times;
    for (int r = 0; r < repeat; ++r) times.push_back(timedLoad(path));
    std::sort(times.begin(), times.end());
    std::printf("%s: median %.3f ms, fastest %.3f ms (%d loads)\n", path.c_str(),
                times[times.size() / 2], times.front(), repeat);
  }
  return 0;
}
