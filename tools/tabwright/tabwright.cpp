// tabwright - definitions files in, metadata file and report out.
#include "tabwright.h"

#include <string>
#include <vector>

#include "mtx/mtxwriter.h"

namespace tabwright {

namespace {

void printUsage(std::FILE* console, const char* program) {
  std::fprintf(console, "\nTabwright V1.00\n");
  std::fprintf(console, "\nCommand usage is:\n\n");
  std::fprintf(console,
               "  %s Fix-definitions-file Repeating-definitions-file Fix-metadata-file\n\n",
               program);
  std::fprintf(console, "A report file is printed with with the name of\n");
  std::fprintf(console, "the fix definitions file and an extension of msg\n");
  std::fprintf(console, "The file extension should be omitted from the metadata");
  std::fprintf(console, " file name.  An extension of \"mtx\" will be appended.\n");
}

// True for fewer than three file arguments, or when the first argument starts with '?' or has '?'
// as its second character ("-?"). For an empty first argument byte 1 is never read.
bool wantsUsage(int argc, const char* const argv[]) {
  if (argc < 4) return true;
  const char* first = argv[1];
  return first[0] == '?' || (first[0] != '\0' && first[1] == '?');
}

// Writes the metadata file and its report lines; the report says when it cannot be created.
void writeMetadata(const mtx::MetadataWriter& writer, const std::vector<uint8_t>& image,
                   const std::string& path, std::FILE* report) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  // An open failure is only reported; nothing is returned, so run's exit code does not reflect it.
  if (out == nullptr) {
    std::fprintf(report, "Unable to open meta data file - %s\n", path.c_str());
    return;
  }
  std::fprintf(report, "Writing meta data file %s\n", path.c_str());
  std::fwrite(image.data(), 1, image.size(), out);
  // After the bytes are written, each tag entry is listed with its tag cut to 4 characters,
  // followed by its name.
  for (const mtx::TagEntry& e : writer.entries()) {
    std::fprintf(report, "%4.4s %s\n", writer.narrowText(e.tagOffset),
                 writer.narrowText(e.nameOffset));
  }
  std::fclose(out);
}

}  // namespace

int run(int argc, const char* const argv[], std::FILE* console) {
  if (wantsUsage(argc, argv)) {
    printUsage(console, argc > 0 && argv[0] ? argv[0] : "tabwright");
    return kExitUsage;
  }
  const char* definitionsPath = argv[1];
  const char* repeatsPath = argv[2];
  const std::string metadataPath = mtx::metadataFileName(argv[3]);
  const std::string reportPath = mtx::reportFileName(definitionsPath);

  // The inputs and the report open in this order; each failure closes whatever is already open and
  // returns its own exit code.
  std::FILE* definitions = std::fopen(definitionsPath, "r");
  if (definitions == nullptr) {
    std::fprintf(console, "Unable to open input file - %s\n", definitionsPath);
    return kExitDefinitions;
  }
  std::FILE* repeats = std::fopen(repeatsPath, "r");
  if (repeats == nullptr) {
    std::fclose(definitions);
    std::fprintf(console, "Unable to open repeating definitions file - %s\n", repeatsPath);
    return kExitRepeats;
  }
  std::FILE* report = std::fopen(reportPath.c_str(), "w");
  if (report == nullptr) {
    std::fclose(definitions);
    std::fclose(repeats);
    std::fprintf(console, "Unable to open message file - %s\n", reportPath.c_str());
    return kExitReport;
  }

  std::fprintf(report, "Processing file %s\n", definitionsPath);
  std::fprintf(report, "Processing file %s\n", repeatsPath);
  // Flushed so that both lines are in the file before compilation starts.
  std::fflush(report);
  mtx::LineReader definitionLines(definitions);
  mtx::LineReader repeatLines(repeats);
  const mtx::Compilation compiled = mtx::compileDefinitions(definitionLines, repeatLines);
  // Each rejected line counts as one problem and is copied into the report.
  int problems = static_cast<int>(compiled.rejected.size());
  for (const std::string& line : compiled.rejected) std::fprintf(report, "%s\n", line.c_str());

  // When no field was compiled, nothing about the metadata file is reported; only the totals
  // follow.
  if (compiled.writer.fieldCount() > 0) {
    // Size is checked only when no line was rejected: 0 rejected lines and an unbuilt image give
    // one problem, so the file is not written.
    if (problems == 0 && !compiled.built()) {
      std::fprintf(report, "Meta data file too large: %s\n", compiled.tooLarge.c_str());
      ++problems;
    }
    if (problems > 0) {
      std::fprintf(report, "Meta data file not written - %s\n", metadataPath.c_str());
    } else {
      writeMetadata(compiled.writer, compiled.image, metadataPath, report);
    }
    // This prints the count of compiled fields, not of every line read.
    std::fprintf(report, "Input lines read %5d  file %s\n", compiled.writer.fieldCount(),
                 definitionsPath);
  }

  // These totals are printed on every run that reaches compilation.
  std::fprintf(report, "\nTotal lines processed in metadata definitions file %d\n",
               compiled.definitionLines);
  std::fprintf(report, "Total comment lines skipped %d\n", compiled.comments);
  std::fprintf(report, "Total invalid lines skipped %d\n", compiled.invalid);
  std::fprintf(report, "Total repeating item lines processed %d\n", compiled.writer.repeatCount());

  std::fclose(definitions);
  std::fclose(repeats);
  std::fclose(report);
  // Any rejected line or size overflow gives kExitUnrepresentable; a run with no fields and no
  // rejected line returns 0 and writes no metadata file.
  return problems > 0 ? kExitUnrepresentable : 0;
}

}  // namespace tabwright
