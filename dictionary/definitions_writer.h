// definitions_writer - the model to the two definitions files that tabwright compiles.
//
// One FIX definitions line per field, in tag order; a field of the header gets flags2 0x02
// (HEADER_FIELD), a field of the trailer 0x04 (TRAILER_FIELD), their groups' and components'
// fields included. One repeating definitions line per message
// type, count tag and first tag: the groups of every header, of each layout of the type and of
// every trailer, nested ones included; when a group occurs in several places of one message type
// its allowed items are the union over all of them. A group's first tag is the first field of an
// instance in order, components flattened (a nested group's count field when the instance begins
// with one); its name is the count field's name without a leading "No". The output depends only
// on the model, byte for byte.
#ifndef CORVALE_DICTIONARY_DEFINITIONS_WRITER_H
#define CORVALE_DICTIONARY_DEFINITIONS_WRITER_H

#include <string>
#include <vector>

#include "dictionary/model.h"

namespace dictimport {

struct Definitions {
  std::string fields;   // the FIX definitions file
  std::string repeats;  // the repeating definitions file
  int fieldCount = 0;
  int repeatCount = 0;
  std::vector<std::string> notes;  // what the readers mended in the input, to show the user
};

// Throws ImportError for a group without fields in a message, or a message type that a
// definitions line cannot carry (over 7 characters, a comma, a blank).
Definitions writeDefinitions(const Model& model);

}  // namespace dictimport

#endif  // CORVALE_DICTIONARY_DEFINITIONS_WRITER_H
