// What of a request line the value tree needs to hold. The command decoder skips members it does
// not know and reads only the kind of a value that has the wrong one, so the tree keeps neither:
// a line's unknown members, and the contents of an array or object where a scalar belongs, cost
// nothing however large they are. Replies and other lines keep everything.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelto::protocol {

enum class ValueRole : uint8_t {
  kAny,          // kept whole
  kRequest,      // a request or command object: "req_id", "progress_token", "type", "payload"
  kPayload,      // a command's payload object: the members of the command records
  kCommandList,  // Batch's `commands`: an array of commands
  kScalar,       // a member that holds a scalar: a container here is kept as its kind only
  kDrop,         // a member no record has: not kept
};

// The role of the member `key` of an object in `parent`'s role.
ValueRole member_role(ValueRole parent, std::string_view key);

// The role of an element of an array in `parent`'s role.
ValueRole element_role(ValueRole parent);

// Whether a container of this role keeps its contents (objects: kAny, kRequest, kPayload;
// arrays: kAny, kCommandList); any other container is kept as an empty one of its kind.
bool keeps_object_members(ValueRole role);
bool keeps_array_elements(ValueRole role);

}  // namespace kelto::protocol
