// Importing a FIX Orchestra repository of FIX Latest's size (the extension pack files are about
// 8.6 MB). Such a file is not shipped, so one is generated: the content of OrchestraFIX44.xml
// repeated with shifted ids, suffixed names and message types, so that every copy is a new set
// of fields, components, groups and messages that references only itself. One iteration is the
// whole import of that text: XML parse, model, definitions. Reported: bytes per second and the
// time per import.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "dictionary/dictionary.h"

namespace {

constexpr size_t kTargetBytes = 8'600'000;
constexpr long kIdShift = 100'000;  // above every id of the source

std::string_view localName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  return name.substr(name.find(':') + 1);
}

// Shifts every id (and lengthId) of a copied definition and what it references; names and
// message types get the copy's number, so that nothing collides with the other copies.
void shift(pugi::xml_node node, int copy) {
  for (const char* attribute : {"id", "lengthId"}) {
    if (pugi::xml_attribute a = node.attribute(attribute)) {
      a.set_value(std::to_string(a.as_llong() + copy * kIdShift).c_str());
    }
  }
  const std::string_view kind = localName(node);
  if (kind == "field" || kind == "component" || kind == "group" || kind == "message") {
    pugi::xml_attribute name = node.attribute("name");
    // The header and trailer keep their names, so every copy's messages skip them as usual.
    if (name && std::string_view(name.value()) != "StandardHeader" &&
        std::string_view(name.value()) != "StandardTrailer") {
      name.set_value((std::string(name.value()) + "X" + std::to_string(copy)).c_str());
    }
  }
  if (pugi::xml_attribute type = node.attribute("msgType")) {
    type.set_value((std::string(type.value()) + std::to_string(copy)).c_str());
  }
  for (pugi::xml_node child : node.children()) shift(child, copy);
}

std::string generatedRepository() {
  pugi::xml_document document;
  if (!document.load_file(CORVALE_ORCHESTRA_FIX44)) {
    std::fprintf(stderr, "cannot read %s\n", CORVALE_ORCHESTRA_FIX44);
    std::exit(1);
  }
  const pugi::xml_node root = document.document_element();
  std::vector<pugi::xml_node> originals;
  for (pugi::xml_node section : root.children()) {
    const std::string_view kind = localName(section);
    if (kind != "fields" && kind != "components" && kind != "groups" && kind != "messages")
      continue;
    for (pugi::xml_node definition : section.children()) originals.push_back(definition);
  }
  auto text = [&] {
    std::ostringstream out;
    document.save(out, "\t");
    return std::move(out).str();
  };
  for (int copy = 1; text().size() < kTargetBytes; ++copy) {
    for (const pugi::xml_node& original : originals) {
      shift(original.parent().append_copy(original), copy);
    }
  }
  return text();
}

void BM_ImportOrchestraOfFixLatestSize(benchmark::State& state) {
  const std::string text = generatedRepository();
  dictimport::Definitions definitions;
  std::string error;
  for (auto _ : state) {
    if (!dictimport::importBuffer(text.data(), text.size(), &definitions, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(definitions.repeats.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["fields"] = definitions.fieldCount;
  state.counters["repeats"] = definitions.repeatCount;
}
BENCHMARK(BM_ImportOrchestraOfFixLatestSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
