// input - reading fixhost's input files and cutting them into records: FIX messages, found by
// their framing, and management lines. Input is read in blocks, so memory stays flat whatever
// the size of a file: a RecordReader hands out records in batches that point into its buffer,
// valid until the next batch is asked for. loadSources and allRecords read everything at once,
// for the commands that keep all messages in memory anyway (bench).
#ifndef CORVALE_HOST_INPUT_H
#define CORVALE_HOST_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fixhost {

constexpr char kSoh = '\x01';

// A file that cannot be read; what() names it and says why.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Record {
  enum class Kind { Fix, Management };
  Kind kind = Kind::Fix;
  std::string_view text;  // the message bytes (SOH-delimited), or the words after "#!"
  size_t line = 0;        // 1-based line of the input on which the record starts
  size_t number = 0;      // 1-based number among the FIX messages of its file; 0 for management
  const std::string* file = nullptr;  // name shown in reports; null when there is one input
};

// One input: its name and its bytes with the delimiter already replaced by SOH.
struct Source {
  std::string name;  // "-" for standard input
  std::string data;
};

// An input file ("-": standard input), opened when made, read in blocks.
class InputFile {
 public:
  // Throws InputError when the file cannot be opened.
  explicit InputFile(std::string path);
  // An input held in memory (a message's body), read as one block; nothing is opened.
  InputFile(std::string name, std::string_view bytes);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Appends the next block of the file to out; false at the end of the file. Throws InputError.
  bool readBlock(std::string& out);
  const std::string& name() const { return name_; }
  // The size of a regular file in bytes; 0 for a pipe or a terminal.
  uint64_t size() const { return size_; }
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  std::string name_;
  int fd_ = -1;         // -1: the input is held in memory
  std::string memory_;  // the unread bytes of an input held in memory
  uint64_t size_ = 0;
  uint64_t bytesRead_ = 0;
};

using InputFiles = std::vector<std::unique_ptr<InputFile>>;

// Opens every path (none: standard input), so that a file that cannot be opened is reported
// before any work starts. Throws InputError.
InputFiles openInputs(const std::vector<std::string>& paths);

// Reads input in blocks and replaces a delimiter by SOH as it goes; an occurrence that is split
// between two blocks is found all the same.
class DelimitedReader {
 public:
  DelimitedReader(InputFile& file, std::string_view delimiter);
  // Appends the next converted bytes to out; false when the file is done (nothing appended).
  bool read(std::string& out);

 private:
  InputFile& file_;
  std::string delimiter_;
  std::string held_;  // raw bytes not yet converted: they may begin a delimiter
  bool ended_ = false;
};

// Cuts the bytes of one input into records, as far as they have been read.
//
// A FIX message starts at "8=" and ends after the CheckSum item: "9=" gives the body length, and
// when "10=nnn" SOH stands exactly where that length says, that is the end (so SOH and newlines
// inside raw data are kept). Otherwise the message ends at the first SOH "10=...SOH" on its line,
// or at the end of its line: the plug-in then reports what is wrong with it. Blank space and line
// ends between messages are skipped. A line that begins with "#!" is a management line; other
// lines that begin with "#" are comments. With findBegin, anything before the first "8=" on a
// line (not preceded by a digit) is ignored, and a line without one is skipped; without it,
// such a line is a message of its own, which fails.
class RecordSplitter {
 public:
  enum class Step { Record, NeedMore, End };

  RecordSplitter(bool findBegin, const std::string* shownName)
      : findBegin_(findBegin), shownName_(shownName) {}

  // Cuts the record that starts at or after pos in data and moves pos past it. With ended false
  // (more bytes may follow data), a record that could still go on past the end of data is not
  // cut: NeedMore. End: nothing more in data, which has ended.
  Step next(std::string_view data, size_t& pos, bool ended, Record& record);
  // The caller is about to drop the first n bytes of data (all before pos).
  void dropping(std::string_view data, size_t n) {
    lineAt(data, n);
    counted_ -= n;
  }

 private:
  size_t lineAt(std::string_view data, size_t pos);

  bool findBegin_;
  const std::string* shownName_;
  size_t line_ = 1;        // the line number of position counted_
  size_t counted_ = 0;     // how far line ends have been counted
  size_t messages_ = 0;    // FIX messages cut so far
  bool lineStart_ = true;  // only blanks between the last line end and pos
};

// Reads the records of several inputs in order, a batch at a time.
class RecordReader {
 public:
  // Opens every path (none: standard input); throws InputError as openInputs does.
  RecordReader(const std::vector<std::string>& paths, std::string_view delimiter, bool findBegin);
  ~RecordReader();

  // The next records in input order, at least one; false when all input is done. The records
  // point into the reader and stay valid until the next call. Throws InputError.
  bool next(std::vector<Record>& batch);
  const InputFiles& files() const { return files_; }

 private:
  struct Current;
  bool open(size_t index);

  InputFiles files_;
  std::string delimiter_;
  bool findBegin_;
  size_t index_ = 0;  // the file being read
  std::unique_ptr<Current> current_;
};

// Reads every path ("-" for standard input; none: standard input) into a Source, replacing
// delimiter by SOH. Throws InputError at the first file that cannot be read.
std::vector<Source> loadSources(const std::vector<std::string>& paths, std::string_view delimiter);

// The records of all sources in order; records carry their file's name when there are several.
std::vector<Record> allRecords(const std::vector<Source>& sources, bool findBegin);

// Replaces every occurrence of delimiter by SOH (delimiter "" changes nothing).
std::string toSoh(std::string data, std::string_view delimiter);
// Replaces every SOH by delimiter (delimiter "" changes nothing).
std::string fromSoh(std::string data, std::string_view delimiter);

// Cuts a management line ("FLUSH FIX44 FIX42") into its words. Throws InputError when a word is
// longer than the 8 characters of a management field, or there is no word.
std::vector<std::string> managementWords(std::string_view line);

// The text of a management message: "0000" "0000", the command padded with blanks to 8
// characters, then each data word padded to 8. Throws InputError as managementWords does.
std::string managementText(const std::vector<std::string>& words);

}  // namespace fixhost

#endif  // CORVALE_HOST_INPUT_H
