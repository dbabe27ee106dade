// tabwright's two definitions readers on arbitrary text: whatever they accept, the metadata file
// tabwright writes must be accepted by the loader and printed by tabpeek.
//
// Input: the FIX definitions text, the line "%%", the repeating definitions text (all of it the
// definitions text when there is no such line).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mtx/mtx.h"
#include "tabpeek.h"
#include "tabwright.h"

namespace {

constexpr std::string_view kSeparator = "\n%%\n";

void writeText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No '.' in the folder's path: the tools name their reports after the path up to its first one.
  static const std::string folder = corvale_fuzz::scratchFolder();
  static std::FILE* console = std::fopen("/dev/null", "w");
  const std::string definitions = folder + "/fields";
  const std::string repeats = folder + "/groups";
  const std::string metadata = folder + "/level";  // tabwright appends ".mtx"

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(kSeparator);
  writeText(definitions, input.substr(0, split));
  writeText(repeats, split == std::string_view::npos ? std::string_view()
                                                     : input.substr(split + kSeparator.size()));
  std::filesystem::remove(metadata + ".mtx");

  const char* writeArgs[] = {"tabwright", definitions.c_str(), repeats.c_str(), metadata.c_str()};
  const int written = tabwright::run(4, writeArgs, console);
  if (written != 0 || !std::filesystem::exists(metadata + ".mtx")) return 0;

  std::string reason;
  corvale_fuzz::require(mtx::MetadataImage::fromFile(metadata + ".mtx", &reason) != nullptr,
                        "the loader rejects what tabwright wrote: " + reason);
  const std::string file = metadata + ".mtx";
  const char* peekArgs[] = {"tabpeek", file.c_str()};
  corvale_fuzz::require(tabpeek::run(2, peekArgs, console) == 0,
                        "tabpeek cannot print what tabwright wrote");
  return 0;
}
