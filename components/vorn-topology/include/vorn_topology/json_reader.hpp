#pragma once
// The topology graph reads and writes its documents with the shared record layer: its reading
// error and the pretty JSON text, under the names the graph's callers use.

#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"

namespace vorn_topology {

// A reading fault: the message, where the reader stood (line from 1, column in bytes) and the
// path of the value being read (keys joined by ".", positions as "[n]", "." for the root).
using vorn_common::RecordReadError;

// Pretty JSON text: two blanks of indentation per level, one member or element per line, ": "
// after keys, [] and {} for empty containers, no final line feed. Floating-point numbers take the
// shortest form that reads back to the same double, a whole value keeping ".0"; non-finite
// numbers are written as null.
using vorn_common::render_pretty_json;

}  // namespace vorn_topology
