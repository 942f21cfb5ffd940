// Root's programs on the data root: korvalctl and the display program started
// as root work as the data root's owner, so that nothing a member of the
// group planted there can make root write where that owner could not.
#pragma once

#include <string>

namespace korval {

struct PrivilegeDrop {
  enum class Outcome {
    NotRoot,    // not started as root: nothing to do
    KeptRoot,   // the data root is root's own (or missing): root goes on
    Switched,   // now the owner, with the data root's group and the owner's groups
    Refused,    // root, and could not switch: the caller must not go on
  };
  Outcome outcome = Outcome::NotRoot;
  std::string message;  // what to say once (Switched, Refused); empty otherwise
};

// When the process runs as root and the data root (followed, as the root path
// may be a link) belongs to another user: takes on that user's supplementary
// groups (initgroups), the data root's group as its group, and that user, for
// good (real, effective and saved ids), and checks that root cannot come back.
PrivilegeDrop DropToDataRootOwner(const std::string& dataRoot, const std::string& program);

}  // namespace korval
