// dictionary - dispatches each dictionary to the reader of its format, then writes the model.
#include "dictionary/dictionary.h"

#include <filesystem>
#include <fstream>
#include <string_view>

#include "dictionary/orchestra_reader.h"
#include "dictionary/quickfix_reader.h"
#include "mtx/mtxwriter.h"

namespace dictimport {

namespace {

// Each pass runs over every file in order before the next begins, so that a file may use what
// any other file defines: names and keys, then fields, then structures.
Model importModel(const std::vector<Dictionary>& dictionaries) {
  Model model;
  // Both readers write into the one model and keep their own tables for the whole import, so one
  // reader serves every file of its format; readers[i] is always the reader for dictionaries[i].
  QuickFixReader quickFix(&model);
  OrchestraReader orchestra(&model);
  std::vector<Reader*> readers;
  for (const Dictionary& d : dictionaries) {
    model.files.push_back(d.label);
    // The format is told by the root element, with QuickFIX tested first; a file of neither format
    // throws before any pass has run.
    if (isQuickFix(*d.document)) {
      readers.push_back(&quickFix);
    } else if (isOrchestra(*d.document)) {
      readers.push_back(&orchestra);
    } else {
      throw ImportError{d.label + " has no fix element or Orchestra repository element"};
    }
  }
  for (size_t i = 0; i < dictionaries.size(); ++i) readers[i]->declare(dictionaries[i]);
  // A file that defines no field would make (or add to) a level without names: refused, whatever
  // else it holds (an Orchestra file whose fields stand outside its repository element too).
  for (size_t i = 0; i < dictionaries.size(); ++i) {
    // fieldDefinitionsRead counts every addField call, repeats included, so a file that only
    // defines again fields that an earlier file already gave still passes this check.
    const size_t before = model.fieldDefinitionsRead;
    readers[i]->addFields(dictionaries[i]);
    if (model.fieldDefinitionsRead == before) {
      throw ImportError{dictionaries[i].label + " defines no field", true};
    }
  }
  // Structures are built only after every file's fields are in, so a message may name a field
  // defined in a later file.
  for (size_t i = 0; i < dictionaries.size(); ++i) readers[i]->build(dictionaries[i]);
  return model;
}

}  // namespace

bool parseDictionary(std::string label, std::string text, LoadedDictionary* out,
                     std::string* error) {
  // The size is checked before anything is moved into *out; kMaxDictionaryBytes >> 20 shows the
  // limit in MiB, which is 256.
  if (text.size() > kMaxDictionaryBytes) {
    *error = label + " holds " + std::to_string(text.size()) + " bytes, more than the " +
             std::to_string(kMaxDictionaryBytes >> 20) + " MiB a dictionary may have";
    return false;
  }
  out->label = std::move(label);
  // The text is kept in *out beside the document, because view() hands out a string_view of it
  // that Place uses to count lines.
  out->text = std::move(text);
  const pugi::xml_parse_result parsed =
      out->document.load_buffer(out->text.data(), out->text.size());
  if (parsed) return true;
  const Dictionary source = out->view();
  *error = Place{&source, parsed.offset}.text() + ": " + parsed.description();
  return false;
}

bool loadDictionary(const std::string& path, LoadedDictionary* out, std::string* error) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);  // fails for a directory too
  if (ec) {
    *error = path + ": " + ec.message();
    return false;
  }
  if (size > kMaxDictionaryBytes) {
    *error = path + " holds " + std::to_string(size) + " bytes, more than the " +
             std::to_string(kMaxDictionaryBytes >> 20) + " MiB a dictionary may have";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  // Exactly the measured size is read; a read that comes up short fails the stream and is reported
  // as unreadable.
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    *error = path + ": cannot be read";
    return false;
  }
  const std::string_view name = path;
  // When the path has no '/', rfind gives npos and npos + 1 wraps to 0, so the label is the whole
  // path; "dicts/FIX44.xml" gives "FIX44.xml".
  return parseDictionary(std::string(name.substr(name.rfind('/') + 1)), std::move(text), out,
                         error);
}

bool importDictionaries(const std::vector<Dictionary>& dictionaries, Definitions* out,
                        std::string* error, bool* noField) {
  // Cleared first, so a failure of any other kind reports false.
  if (noField) *noField = false;
  try {
    *out = writeDefinitions(importModel(dictionaries));
    return true;
  } catch (const ImportError& e) {
    if (error) *error = e.what;
    if (noField) *noField = e.noField;
    return false;
  }
}

bool importBuffer(const char* data, size_t size, Definitions* out, std::string* error) {
  LoadedDictionary loaded;
  // The one buffer is labelled "input" in every message.
  if (!parseDictionary("input", std::string(data, size), &loaded, error)) return false;
  return importDictionaries({loaded.view()}, out, error);
}

std::string levelOf(const pugi::xml_document& document) {
  if (isQuickFix(document)) return quickFixLevel(document);
  if (isOrchestra(document)) return orchestraLevel(document);
  return "";
}

bool compileImage(const Definitions& definitions, std::vector<uint8_t>* image,
                  std::string* problem) {
  mtx::TextLines fields(definitions.fields);
  mtx::TextLines repeats(definitions.repeats);
  mtx::Compilation compiled = mtx::compileDefinitions(fields, repeats);
  if (compiled.built()) {
    *image = std::move(compiled.image);
    return true;
  }
  // The first rejected line is reported before a size problem; with neither, the problem is
  // reported as a set of definitions without fields.
  if (!compiled.rejected.empty()) {
    *problem = compiled.rejected.front();
  } else if (!compiled.tooLarge.empty()) {
    *problem = compiled.tooLarge;
  } else {
    *problem = "the definitions define no field";
  }
  return false;
}

}  // namespace dictimport
