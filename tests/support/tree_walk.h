// A complete walk of a message tree with the navigation a message flow uses (so the walk drives
// the plug-in's on-demand parse), reading every name and value.
#ifndef CORVALE_TESTS_SUPPORT_TREE_WALK_H
#define CORVALE_TESTS_SUPPORT_TREE_WALK_H

#include <functional>
#include <optional>
#include <string>

#include "broker/broker.h"

namespace corvale_test {

// One line per element below parent, indented by depth: the name, then "/" for a folder or "="
// and the value. Character values keep every 16-bit unit (outside printable ASCII as \uXXXX),
// byte arrays are written as "bytes:" and hex pairs, so two different trees never give one text.
std::string walkTree(const broker::Element& parent);

// The same walk, with the value of each value element that `value` answers for written as its
// answer instead (already in the walk's form).
using ValueOverride = std::function<std::optional<std::string>(const broker::Element&)>;
std::string walkTree(const broker::Element& parent, const ValueOverride& value);

}  // namespace corvale_test

#endif  // CORVALE_TESTS_SUPPORT_TREE_WALK_H
