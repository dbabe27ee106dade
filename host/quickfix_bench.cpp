// quickfix_bench - see quickfix_bench.h. Compiled at C++14: QuickFIX's headers use exception
// specifications that later language levels removed.
#include "host/quickfix_bench.h"

#include <quickfix/DataDictionary.h>
#include <quickfix/Message.h>

#include <map>
#include <stdexcept>

namespace fixhost {

namespace {

// "FIX.4.4" gives "FIX44"; FIXT.1.1 messages carry FIX.5.0 SP2 application messages here.
std::string dictionaryName(const std::string& beginString) {
  if (beginString == "FIXT.1.1") return "FIX50SP2";
  std::string name;
  for (char c : beginString) {
    if (c != '.') name += c;
  }
  return name;
}

// The value of BeginString: the text between "8=" and the first SOH.
std::string beginStringOf(const std::string& message) {
  if (message.compare(0, 2, "8=") != 0) return "";
  size_t end = message.find('\x01');
  return message.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

size_t visit(const FIX::FieldMap& map) {
  size_t count = 0;
  for (auto field = map.begin(); field != map.end(); ++field) {
    count += field->getString().size() > 0 ? 1 : 0;
  }
  for (auto group = map.g_begin(); group != map.g_end(); ++group) {
    for (const FIX::FieldMap* entry : group->second) count += visit(*entry);
  }
  return count;
}

}  // namespace

struct QuickFixBench::State {
  struct Input {
    std::string text;
    const FIX::DataDictionary* session;
    const FIX::DataDictionary* application;
  };
  std::map<std::string, std::unique_ptr<FIX::DataDictionary>> dictionaries;
  std::vector<Input> inputs;
  std::vector<FIX::Message> parsed;

  const FIX::DataDictionary* dictionary(const std::string& dir, const std::string& name) {
    auto found = dictionaries.find(name);
    if (found != dictionaries.end()) return found->second.get();
    std::string path = dir + "/" + name + ".xml";
    try {
      auto loaded = std::unique_ptr<FIX::DataDictionary>(new FIX::DataDictionary(path));
      return (dictionaries[name] = std::move(loaded)).get();
    } catch (const std::exception& e) {
      throw std::runtime_error("QuickFIX cannot load " + path + ": " + e.what());
    }
  }
};

QuickFixBench::QuickFixBench(const std::string& dictionaryDir,
                             const std::vector<std::string>& messages)
    : state_(new State) {
  for (const std::string& text : messages) {
    std::string begin = beginStringOf(text);
    const FIX::DataDictionary* application =
        state_->dictionary(dictionaryDir, dictionaryName(begin));
    const FIX::DataDictionary* session =
        begin == "FIXT.1.1" ? state_->dictionary(dictionaryDir, "FIXT11") : application;
    state_->inputs.push_back({text, session, application});
  }
  state_->parsed.resize(state_->inputs.size());
  for (size_t i = 0; i < state_->inputs.size(); ++i) {
    const State::Input& input = state_->inputs[i];
    try {
      state_->parsed[i].setString(input.text, false, input.session, input.application);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("QuickFIX cannot parse a message: ") + e.what());
    }
  }
}

QuickFixBench::~QuickFixBench() = default;

size_t QuickFixBench::parseVisit() {
  size_t fields = 0;
  for (const State::Input& input : state_->inputs) {
    FIX::Message message;
    message.setString(input.text, false, input.session, input.application);
    fields += visit(message.getHeader()) + visit(message) + visit(message.getTrailer());
  }
  return fields;
}

size_t QuickFixBench::toString() {
  size_t bytes = 0;
  for (const FIX::Message& message : state_->parsed) bytes += message.toString().size();
  return bytes;
}

}  // namespace fixhost
