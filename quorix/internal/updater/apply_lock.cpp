#include "quorix/internal/updater/apply_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "quorix/internal/updater/json_text.h"
#include "quorix/internal/updater/process_unix.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

constexpr int kAcquireTries = 12;
constexpr auto kUnreadablePause = std::chrono::milliseconds(40);

// Holds an advisory lock on the install root directory while the lock file
// is examined or changed. The lock file itself stays the record; this only
// orders the processes that touch it.
class RootGuard {
 public:
  explicit RootGuard(const std::string& root)
      : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RootGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the advisory lock
  }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  int fd_;
};

std::string LockContent(const std::string& session_id, int pid) {
  OrderedJSON doc;
  doc["sessionId"] = session_id;
  doc["pid"] = pid;
  return jsonText(doc, -1) + "\n";
}

struct Holder {
  std::string session_id;
  int64_t pid = 0;
};

// The holder a lock file names, or none when the text does not decode.
std::optional<Holder> ParseLock(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Holder holder;
  if (const auto* id = findKey(doc, "sessionId")) {
    if (!id->is_string()) return std::nullopt;
    holder.session_id = id->get<std::string>();
  }
  if (const auto* pid = findKey(doc, "pid")) {
    if (pid->is_number_integer() && pid->get<int64_t>() <= INT32_MAX) {
      holder.pid = pid->get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  return holder;
}

// Creates the lock file with `content` unless something is at its name:
// false when it could not be created, an error when it could not be written
// (the half-made file is removed again).
Result<bool> CreateLock(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return Error::New("write apply lock: " + std::string(std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return Error::New("close apply lock: " + std::string(std::strerror(errno)));
  }
  return true;
}

// Whether a lock naming this holder (none: content that does not decode)
// may be taken over.
bool Stale(const std::optional<Holder>& holder) {
  return !holder || holder->pid <= 0 || !processAlive(static_cast<int>(holder->pid));
}

}  // namespace

Error acquireApplyLock(const std::string& root, const std::string& session_id) {
  if (Error err = makeDirs(root)) return err;
  const std::string path = joinPath(root, kApplyLockFile);
  const std::string content = LockContent(session_id, ::getpid());
  RootGuard guard(root);
  for (int attempt = 0; attempt < kAcquireTries; ++attempt) {
    auto created = CreateLock(path, content);
    if (!created.ok()) return created.error();
    if (*created) return {};
    auto existing = readFile(path);
    if (!existing.ok()) {
      std::this_thread::sleep_for(kUnreadablePause);
      continue;
    }
    const auto holder = ParseLock(*existing);
    if (!Stale(holder)) {
      return Error::New("apply already running (pid " + std::to_string(holder->pid) + ")");
    }
    ::unlink(path.c_str());  // stale: take it over
  }
  return Error::New("could not acquire apply lock");
}

void refreshApplyLock(const std::string& root, const std::string& session_id, int pid) {
  RootGuard guard(root);
  (void)atomicWrite(joinPath(root, kApplyLockFile), LockContent(session_id, pid), 0644);
}

void handOverApplyLock(const std::string& root, const std::string& session_id, int from_pid,
                       int to_pid) {
  const std::string path = joinPath(root, kApplyLockFile);
  RootGuard guard(root);
  auto existing = readFile(path);
  if (!existing.ok()) return;
  const auto holder = ParseLock(*existing);
  if (!holder || holder->pid != from_pid || holder->session_id != session_id) return;
  (void)atomicWrite(path, LockContent(session_id, to_pid), 0644);
}

void releaseApplyLock(const std::string& root) {
  RootGuard guard(root);
  ::unlink(joinPath(root, kApplyLockFile).c_str());
}

void removeStaleApplyLock(const std::string& root) {
  const std::string path = joinPath(root, kApplyLockFile);
  RootGuard guard(root);
  if (auto existing = readFile(path); existing.ok() && Stale(ParseLock(*existing))) {
    ::unlink(path.c_str());
  }
  removeDeadTemporaries(path);
}

}  // namespace quorix::updater
