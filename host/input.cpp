#include "host/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fixhost {

namespace {

constexpr size_t kBlockSize = 1 << 20;
// A batch ends after this many records or bytes, so that memory stays flat while -j N threads
// still get enough work between two management lines.
constexpr size_t kBatchRecords = 4096;
constexpr size_t kBatchBytes = 4 << 20;
// A message whose BodyLength asks for more bytes than this is not waited for: its framing is
// judged on what has been read, so a wrong length cannot make fixhost hold a huge input.
constexpr size_t kMaxWait = 64 << 20;
constexpr size_t kMaxBeginString = 256;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string replaceAll(std::string data, std::string_view from, std::string_view to) {
  if (from.empty() || data.find(from) == std::string::npos) return data;
  std::string out;
  out.reserve(data.size());
  size_t pos = 0;
  for (size_t hit; (hit = data.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(data, pos, hit - pos);
    out.append(to);
  }
  out.append(data, pos, std::string::npos);
  return out;
}

std::string readFailure(const std::string& name, int error) {
  std::string shown = name == "-" ? "standard input" : name;
  return "fixhost: cannot read " + shown + ": " + strerror(error);
}

// Where the message that starts with "8=" at begin ends, by its BodyLength.
struct Framing {
  size_t end = std::string_view::npos;  // after the SOH that closes "10=nnn"; npos: no end
  bool short_ = false;                  // data ended before the framing could be judged
};

Framing endByBodyLength(std::string_view data, size_t begin) {
  Framing framing;
  // BeginString and its SOH come within the message's first kMaxBeginString bytes, on its first
  // line; the search stops there, so that a line without SOH costs only its own length.
  std::string_view head = data.substr(0, begin + kMaxBeginString);
  size_t soh = head.find(kSoh, begin);
  if (head.substr(0, soh).find('\n', begin) != std::string_view::npos) return framing;
  if (soh == std::string_view::npos && head.size() < begin + kMaxBeginString) {
    framing.short_ = true;
    return framing;
  }
  if (soh == std::string_view::npos) return framing;
  if (data.size() < soh + 3) {
    framing.short_ = true;
    return framing;
  }
  if (data.compare(soh + 1, 2, "9=") != 0) return framing;
  size_t pos = soh + 3;
  size_t length = 0;
  size_t digits = 0;
  for (; pos < data.size() && isDigit(data[pos]) && digits < 9; ++pos, ++digits) {
    length = length * 10 + static_cast<size_t>(data[pos] - '0');
  }
  if (pos >= data.size()) {
    framing.short_ = true;
    return framing;
  }
  if (digits == 0 || data[pos] != kSoh) return framing;
  size_t trailer = pos + 1;
  // The body ends with SOH and the trailer is "10=" three digits SOH.
  if (length > data.size() - trailer || data.size() - trailer - length < 7) {
    framing.short_ = true;
    return framing;
  }
  trailer += length;
  if (data[trailer - 1] != kSoh || data.compare(trailer, 3, "10=") != 0 ||
      !isDigit(data[trailer + 3]) || !isDigit(data[trailer + 4]) || !isDigit(data[trailer + 5]) ||
      data[trailer + 6] != kSoh) {
    return framing;
  }
  framing.end = trailer + 7;
  return framing;
}

// The first "8=" in [begin, end) that starts the text or follows a character other than a digit.
size_t findBeginString(std::string_view data, size_t begin, size_t end) {
  for (size_t pos = begin; pos + 1 < end; ++pos) {
    pos = data.find("8=", pos);
    if (pos == std::string_view::npos || pos + 1 >= end) break;
    if (pos == begin || !isDigit(data[pos - 1])) return pos;
  }
  return std::string_view::npos;
}

// Where a message at pos ends when its BodyLength does not say: after the first SOH "10=...SOH"
// on its line, else at the end of its line. npos when the line has not been read to its end.
size_t endByTrailer(std::string_view data, size_t pos, bool ended) {
  // One pass over the line ends and SOHs only: a log line without SOH, or a stream without
  // newlines, costs no more than the message itself.
  static constexpr char kStops[] = "\n\x01";
  size_t end = pos;
  bool trailer = false;
  for (;;) {
    end = data.find_first_of(kStops, end);
    if (end == std::string_view::npos) {
      if (!ended) return end;
      end = data.size();
      break;
    }
    if (data[end] == '\n') break;
    if (trailer) {
      ++end;
      break;
    }
    trailer = data.compare(end + 1, 3, "10=") == 0;
    ++end;
  }
  while (end > pos && data[end - 1] == '\r') --end;
  return end;
}

}  // namespace

// ---- files

InputFile::InputFile(std::string path) : name_(std::move(path)) {
  if (name_ == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw InputError(readFailure(name_, errno));
  }
  struct stat info;
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
    size_ = static_cast<uint64_t>(info.st_size);
}

InputFile::InputFile(std::string name, std::string_view bytes)
    : name_(std::move(name)), memory_(bytes), size_(bytes.size()) {}

InputFile::~InputFile() {
  if (fd_ >= 0 && fd_ != STDIN_FILENO) ::close(fd_);
}

bool InputFile::readBlock(std::string& out) {
  if (fd_ < 0) {
    size_t n = memory_.size();
    bytesRead_ += n;
    out += memory_;
    memory_.clear();
    return n > 0;
  }
  size_t old = out.size();
  out.resize(old + kBlockSize);
  for (;;) {
    ssize_t n = ::read(fd_, out.data() + old, kBlockSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      out.resize(old);
      throw InputError(readFailure(name_, error));
    }
    out.resize(old + static_cast<size_t>(n));
    bytesRead_ += static_cast<uint64_t>(n);
    return n > 0;
  }
}

InputFiles openInputs(const std::vector<std::string>& paths) {
  InputFiles files;
  for (const std::string& path : paths.empty() ? std::vector<std::string>{"-"} : paths) {
    files.push_back(std::make_unique<InputFile>(path));
  }
  return files;
}

DelimitedReader::DelimitedReader(InputFile& file, std::string_view delimiter)
    : file_(file), delimiter_(delimiter) {}

bool DelimitedReader::read(std::string& out) {
  if (ended_) return false;
  ended_ = !file_.readBlock(held_);
  if (ended_ && held_.empty()) return false;
  // The last delimiter size - 1 bytes may begin a delimiter that the next block completes.
  size_t keep = 0;
  if (!ended_ && !delimiter_.empty()) {
    size_t last = held_.rfind(delimiter_);
    size_t free = last == std::string::npos ? 0 : last + delimiter_.size();
    keep = std::min(held_.size() - free, delimiter_.size() - 1);
  }
  std::string converted = toSoh(held_.substr(0, held_.size() - keep), delimiter_);
  held_.erase(0, held_.size() - keep);
  out += converted;
  return true;
}

// ---- records

size_t RecordSplitter::lineAt(std::string_view data, size_t pos) {
  line_ += static_cast<size_t>(std::count(data.begin() + static_cast<std::ptrdiff_t>(counted_),
                                          data.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  counted_ = pos;
  return line_;
}

RecordSplitter::Step RecordSplitter::next(std::string_view data, size_t& pos, bool ended,
                                          Record& record) {
  while (pos < data.size()) {
    if (isBlank(data[pos])) {
      if (data[pos] == '\n') lineStart_ = true;
      ++pos;
      continue;
    }
    // The line end is looked for only where it matters: a raw stream has none.
    auto lineEnd = [&](size_t from, bool& read) {
      size_t end = data.find('\n', from);
      read = end != std::string_view::npos || ended;
      return end == std::string_view::npos ? data.size() : end;
    };
    bool lineRead = true;
    if (lineStart_ && data[pos] == '#') {
      size_t start = pos;
      size_t end = lineEnd(pos, lineRead);
      if (!lineRead) return Step::NeedMore;
      pos = end;
      if (data.compare(start, 2, "#!") == 0) {
        record = Record();
        record.kind = Record::Kind::Management;
        record.text = data.substr(start + 2, end - start - 2);
        record.line = lineAt(data, start);
        record.file = shownName_;
        return Step::Record;
      }
      continue;
    }
    size_t begin = pos;
    if (findBegin_ && data.compare(pos, 2, "8=") != 0) {
      size_t end = lineEnd(pos, lineRead);
      begin = findBeginString(data, pos, end);
      if (begin == std::string_view::npos) {
        if (!lineRead) return Step::NeedMore;
        pos = end;
        continue;
      }
    }
    size_t end = std::string_view::npos;
    bool waiting = false;
    if (data.compare(begin, 2, "8=") == 0) {
      Framing framing = endByBodyLength(data, begin);
      end = framing.end;
      waiting = framing.short_ && !ended && data.size() - begin < kMaxWait;
    }
    if (end == std::string_view::npos) {
      if (waiting) return Step::NeedMore;
      end = endByTrailer(data, begin, ended);
      if (end == std::string_view::npos) return Step::NeedMore;
    }
    record = Record();
    record.text = data.substr(begin, end - begin);
    record.line = lineAt(data, begin);
    record.number = ++messages_;
    record.file = shownName_;
    pos = end;
    lineStart_ = false;
    return Step::Record;
  }
  return ended ? Step::End : Step::NeedMore;
}

struct RecordReader::Current {
  Current(InputFile& file, std::string_view delimiter, bool findBegin, const std::string* shown)
      : reader(file, delimiter), splitter(findBegin, shown) {}
  DelimitedReader reader;
  RecordSplitter splitter;
  std::string data;  // converted bytes; the records of the last batch point into it
  size_t pos = 0;    // where the next record is looked for
  bool ended = false;
};

RecordReader::RecordReader(const std::vector<std::string>& paths, std::string_view delimiter,
                           bool findBegin)
    : files_(openInputs(paths)), delimiter_(delimiter), findBegin_(findBegin) {}

RecordReader::~RecordReader() = default;

bool RecordReader::open(size_t index) {
  current_.reset();
  index_ = index;
  if (index_ >= files_.size()) return false;
  const std::string* shown = files_.size() > 1 ? &files_[index_]->name() : nullptr;
  current_ = std::make_unique<Current>(*files_[index_], delimiter_, findBegin_, shown);
  return true;
}

bool RecordReader::next(std::vector<Record>& batch) {
  batch.clear();
  if (!current_ && !open(index_)) return false;
  for (;;) {
    Current& in = *current_;
    // The records handed out last time are done: drop their bytes.
    in.splitter.dropping(in.data, in.pos);
    in.data.erase(0, in.pos);
    in.pos = 0;
    size_t bytes = 0;
    Record record;
    RecordSplitter::Step step = RecordSplitter::Step::NeedMore;
    while (batch.size() < kBatchRecords && bytes < kBatchBytes &&
           (step = in.splitter.next(in.data, in.pos, in.ended, record)) ==
               RecordSplitter::Step::Record) {
      batch.push_back(record);
      bytes += record.text.size();
    }
    if (!batch.empty()) return true;
    if (step == RecordSplitter::Step::NeedMore) {
      in.ended = !in.reader.read(in.data);
    } else if (!open(index_ + 1)) {
      return false;
    }
  }
}

std::vector<Source> loadSources(const std::vector<std::string>& paths, std::string_view delimiter) {
  std::vector<Source> sources;
  for (const auto& file : openInputs(paths)) {
    Source source{file->name(), ""};
    DelimitedReader reader(*file, delimiter);
    while (reader.read(source.data)) {
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<Record> allRecords(const std::vector<Source>& sources, bool findBegin) {
  std::vector<Record> records;
  for (const Source& source : sources) {
    RecordSplitter splitter(findBegin, sources.size() > 1 ? &source.name : nullptr);
    size_t pos = 0;
    Record record;
    while (splitter.next(source.data, pos, true, record) == RecordSplitter::Step::Record) {
      records.push_back(record);
    }
  }
  return records;
}

std::string toSoh(std::string data, std::string_view delimiter) {
  return replaceAll(std::move(data), delimiter, std::string_view(&kSoh, 1));
}

std::string fromSoh(std::string data, std::string_view delimiter) {
  if (delimiter.empty()) return data;
  return replaceAll(std::move(data), std::string_view(&kSoh, 1), delimiter);
}

std::vector<std::string> managementWords(std::string_view line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    if (isBlank(line[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < line.size() && !isBlank(line[end])) ++end;
    words.emplace_back(line.substr(pos, end - pos));
    if (words.back().size() > 8) {
      throw InputError("management word \"" + words.back() + "\" is longer than 8 characters");
    }
    pos = end;
  }
  if (words.empty()) throw InputError("management line without a command");
  return words;
}

std::string managementText(const std::vector<std::string>& words) {
  std::string text = "00000000";
  for (const std::string& word : words) {
    if (word.size() > 8) {
      throw InputError("management word \"" + word + "\" is longer than 8 characters");
    }
    text += word;
    text.append(8 - word.size(), ' ');
  }
  return text;
}

}  // namespace fixhost
