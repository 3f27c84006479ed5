// Whether two paths name one place. An install root (or a data directory)
// may be reached through a link or by another spelling; the sessions that
// name it must still be found as its own, so places are compared as the
// file system knows them, never as text.
#pragma once

#include <string>

namespace quorix::updater {

// True when both are non-empty and name one place: the same directory or
// file (device and inode) once links are followed, or, where neither
// exists, the same path with the links and ".." of its existing part
// resolved. An existing place and a missing one are never the same.
bool samePlace(const std::string& a, const std::string& b);

}  // namespace quorix::updater
