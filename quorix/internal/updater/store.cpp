/*
 * Keeps each record as one protobuf file under the data directory, turning names and ids into
 * paths and moving whole files in and out. Saves go through Save to atomicWrite, which makes the
 * parent folders, fills a temporary file and renames it into place; record loads go through
 * readFile and a strict parse. Ids are checked with isPlainID before a record is touched, because
 * planPath and sessionPath do no check of their own. Store holds only its three texts and caches
 * no record, so a load sees what is on disk now. An Error that tests true is a failure.
 */
#include "quorix/internal/updater/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/legacy.h"
#include "quorix/internal/updater/process_unix.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

// Adds no "/" after an empty `dir` or one that already ends in "/": ("/", "x") gives "/x", and
// ("", "x") gives the relative "x".
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Carries kNotFound, so a caller that tests for a missing record treats a refused id the same way.
Error InvalidID(std::string_view what, std::string_view id) {
  return Error::New(ValidUtf8(std::string(what) + " " + Quote(id) + " not found"), kNotFound);
}

Error Save(const std::string& path, const google::protobuf::Message& record) {
  std::string bytes;
  if (!record.SerializeToString(&bytes)) {
    return Error::New("encode " + record.GetTypeName() + ": failed");
  }
  // Missing parent folders are made on the way, so a record can be saved before ensure() has run.
  return atomicWrite(path, bytes, 0644);
}

Error Load(const std::string& path, google::protobuf::Message& record) {
  auto bytes = readFile(path);
  if (!bytes.ok()) return bytes.error();
  if (!strict_proto::StrictParse(*bytes, record)) {
    return Error::New(ValidUtf8("decode " + path + ": invalid " + record.GetTypeName()));
  }
  return {};
}

// A record named by an id; an id that is not a plain file name is a missing
// record, never a path.
template <typename Record, typename PathFn>
Result<Record> LoadByID(const char* what, std::string_view id, PathFn path) {
  // Checked before path() is called, so an id such as "../plans/x" never becomes a path.
  if (!isPlainID(id)) return InvalidID(what, id);
  Record record;
  if (Error err = Load(path(), record)) return err;
  return record;
}

bool IsAsciiNameChar(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool isPlainID(std::string_view id) {
  // The explicit length 3 keeps the NUL in the set. A NUL inside an id would cut the path short
  // where it is passed on as a C string.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string sanitizeStateName(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t n = Utf8CharLength(text);
    const auto c = static_cast<unsigned char>(text[0]);
    // A byte that is not valid UTF-8 also stands alone, so the test against 0x80 is what turns it
    // into "_". It also keeps isalnum, whose answer depends on the locale, to ASCII.
    out += (n == 1 && c < 0x80 && IsAsciiNameChar(c)) ? static_cast<char>(c) : '_';
    text.remove_prefix(n);
  }
  return out;
}

Error randomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("getrandom", "", errno);
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on with the part still
    // unfilled.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::string newID(std::string_view prefix) {
  unsigned char bytes[8];
  if (randomBytes(bytes, sizeof bytes)) {
    // getrandom only fails without kernel support; the identifiers must still
    // be unique, so fall back to the random device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read aborts as well: going on would build the id from bytes that were never filled.
    if (fd < 0 || ::read(fd, bytes, sizeof bytes) != sizeof bytes) std::abort();
    ::close(fd);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  id += '-';
  for (unsigned char b : bytes) {
    // High half first: 0xA3 adds "a3", so the 8 bytes give 16 digits.
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return osError("mkdir", path, ENOENT);
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // Copied now because the stat below may change errno.
  const int err = errno;
  // stat follows links, so a link to a directory is accepted as one; anything else in the way is
  // reported as ENOTDIR.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  if (err != ENOENT) return osError("mkdir", path, err);
  // A parent is missing: make it, then try again.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  // A bare name or an entry directly under "/" has no parent to make. This also ends the
  // recursion.
  if (slash == std::string::npos || slash == 0) return osError("mkdir", path, err);
  // Each call drops one segment: with only /d present, /d/x/y first recurses to /d/x, which is
  // made, and then y is made inside it.
  if (Error parent = makeDirs(trimmed.substr(0, slash))) return parent;
  // Another process may have made the folder since the first try, so EEXIST is accepted.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  return {};
}

std::string temporaryPathOf(const std::string& path) {
  return path + kTempSuffix + "-" + std::to_string(::getpid());
}

void removeDeadTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For "/f" the folder is "/", where a plain cut at the slash would give an empty name; a path
  // without a slash is looked for in ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempSuffix + "-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and unlinked after closedir, so the folder is not changed while it is
  // being listed.
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    // Nine digits at most keep the number within int (999999999 is below 2^31), so stoi cannot
    // throw. Names with no digits or with other characters after the prefix are left alone.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Only the process id is known, so a leftover whose id now belongs to an unrelated running
    // process is kept.
    if (!processAlive(std::stoi(std::string(digits)))) dead.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : dead) ::unlink(Join(dir, name).c_str());
}

Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(path.substr(0, slash))) return err;
  }
  // It lies in the folder of `path`, so the rename stays within one directory and replaces the
  // target in one step.
  const std::string tmp = temporaryPathOf(path);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return osError("remove", tmp, errno);
  const mode_t bits = mode & 0777;
  // O_EXCL makes the open fail if something has taken the name since the unlink, so the bytes go
  // only into a file created here.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return osError("open", tmp, errno);
  const auto fail = [&](const char* op) {
    // close and unlink may change errno, so the cause of the failure is taken first.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, tmp, err);
  };
  // The umask trimmed the bits open gave; the file gets them exactly.
  if (::fchmod(fd, bits) != 0) return fail("chmod");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may accept only part of the bytes; the next turn offers the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // A delayed write error can first show up at close, so a failure here must stop the rename. The
  // descriptor is not closed a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return osError("close", tmp, err);
  }
  // Until this succeeds `path` keeps its old content. It fails, for one, when `path` is a
  // directory.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return osError("rename", tmp, err);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Store::statePath() const {
  // Both texts are needed: product "zub" without a channel uses the same state.pb as a store with
  // neither.
  if (!t_.product.empty() && !t_.channel.empty()) {
    return Join(t_.data_dir, "state-" + sanitizeStateName(t_.product) + "-" +
                                 sanitizeStateName(t_.channel) + ".pb");
  }
  return Join(t_.data_dir, "state.pb");
}

std::string Store::jsonPath() const { return Join(t_.data_dir, "state.json"); }
std::string Store::plansDir() const { return Join(t_.data_dir, "plans"); }
std::string Store::sessionsDir() const { return Join(t_.data_dir, "sessions"); }

Result<std::string> Store::stagingDir(std::string_view plan_id) const {
  if (!isPlainID(plan_id)) return InvalidID("plan", plan_id);
  return Join(Join(t_.data_dir, "staging"), plan_id);
}

Error Store::ensure() const {
  // Making this one first matters when it is empty: makeDirs then fails with ENOENT, whereas
  // Join("", "plans") would name a folder in the working directory.
  if (Error err = makeDirs(t_.data_dir)) return err;
  if (Error err = makeDirs(plansDir())) return err;
  return makeDirs(sessionsDir());
}

Result<pb::PersistedState> Store::loadState() const {
  if (Error err = ensure()) return err;
  pb::PersistedState state;
  auto bytes = readFile(statePath());
  if (!bytes.ok()) {
    // Only a missing file starts a new state. Any other read failure is returned, so a file that
    // merely cannot be read is not replaced by an empty one.
    if (!bytes.error().Is(kNotFound)) return bytes.error();
    if (t_.product.empty() && t_.channel.empty()) state = migrateLegacyJSON();
    // Once this is saved, later loads find the file and no longer look at the legacy JSON. If it
    // cannot be saved, the load fails too.
    if (Error err = saveState(state)) return err;
    return state;
  }
  if (!strict_proto::StrictParse(*bytes, state)) {
    return Error::New(ValidUtf8("decode " + statePath() + ": invalid state record"));
  }
  return state;
}

pb::PersistedState Store::migrateLegacyJSON() const {
  auto bytes = readFile(jsonPath());
  // A legacy file that is missing or unreadable gives an empty state, not an error.
  if (!bytes.ok()) return {};
  return ParseLegacyState(*bytes);
}

Error Store::saveState(const pb::PersistedState& state) const { return Save(statePath(), state); }

std::string Store::planPath(std::string_view plan_id) const {
  return Join(plansDir(), std::string(plan_id) + ".pb");
}

Error Store::savePlan(const pb::UpdatePlan& plan) const {
  if (!isPlainID(plan.plan_id())) return Error::New("invalid plan id " + Quote(plan.plan_id()));
  return Save(planPath(plan.plan_id()), plan);
}

Result<pb::UpdatePlan> Store::loadPlan(std::string_view plan_id) const {
  return LoadByID<pb::UpdatePlan>("plan", plan_id, [&] { return planPath(plan_id); });
}

std::string Store::sessionPath(std::string_view session_id) const {
  return Join(sessionsDir(), std::string(session_id) + ".pb");
}

Error Store::saveSession(const pb::ApplySessionRecord& session) const {
  if (!isPlainID(session.session_id())) {
    return Error::New("invalid session id " + Quote(session.session_id()));
  }
  return Save(sessionPath(session.session_id()), session);
}

Result<pb::ApplySessionRecord> Store::loadSession(std::string_view session_id) const {
  return LoadByID<pb::ApplySessionRecord>("session", session_id,
                                          [&] { return sessionPath(session_id); });
}

Result<std::vector<std::string>> Store::sessionIDs() const {
  const std::string dir = sessionsDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return osError("open", dir, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared here and copied before closedir.
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  const int list_errno = errno;
  ::closedir(d);
  if (list_errno != 0) return osError("read", dir, list_errno);
  // The order is that of whole file names, suffix included: "a-b.pb" comes before "a.pb" because
  // "-" sorts before ".".
  std::sort(names.begin(), names.end());

  std::vector<std::string> ids;
  for (const std::string& name : names) {
    const size_t dot = name.rfind('.');
    // The last dot decides: "a.b.pb" gives the id "a.b", while a temporary file such as
    // "a.pb.tmp-12" is passed over.
    if (dot == std::string::npos || name.substr(dot) != ".pb") continue;
    struct stat st {};
    // lstat does not follow links, so a link named "x.pb" is listed wherever it leads. An entry
    // that vanished since the listing is skipped.
    if (::lstat(Join(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ids.push_back(name.substr(0, dot));
  }
  return ids;
}

Result<std::vector<pb::ApplySessionRecord>> Store::sessions() const {
  auto ids = sessionIDs();
  if (!ids.ok()) return ids.error();
  std::vector<pb::ApplySessionRecord> out;
  for (const std::string& id : *ids) {
    auto session = loadSession(id);
    // A record that does not load is left out without an error, so one damaged file does not hide
    // the others.
    if (session.ok()) out.push_back(std::move(*session));
  }
  return out;
}

Result<std::optional<pb::ApplySessionRecord>> Store::latestSession() const {
  auto all = sessions();
  if (!all.ok()) return all.error();
  return latestSessionOf(std::move(*all));
}

Result<std::string> Store::planKey() const {
  const std::string path = Join(t_.data_dir, "plan.key");
  auto key = readFile(path);
  if (key.ok() && key->size() == kPlanKeySize) return std::move(*key);
  std::string fresh(kPlanKeySize, '\0');
  if (Error err = randomBytes(fresh.data(), fresh.size())) return err;
  // The key is returned only after it is on disk; otherwise the next call would not find it and
  // would make a different one.
  if (Error err = atomicWrite(path, fresh, 0600)) return err;
  return fresh;
}

std::optional<pb::ApplySessionRecord> latestSessionOf(
    std::vector<pb::ApplySessionRecord> sessions) {
  std::optional<pb::ApplySessionRecord> latest;
  for (pb::ApplySessionRecord& session : sessions) {
    // The vector is owned here, so the leading record is moved out of it, and startedBefore
    // compares only with that moved-out copy.
    if (!latest || startedBefore(*latest, session)) latest = std::move(session);
  }
  return latest;
}

bool startedBefore(const pb::ApplySessionRecord& a, const pb::ApplySessionRecord& b) {
  const auto started = [](const pb::ApplySessionRecord& r) {
    return std::pair(r.started_at().seconds(), r.started_at().nanos());
  };
  if (started(a) != started(b)) return started(a) < started(b);
  // At equal times the greater id ranks earlier: sess-c comes before sess-b, so sess-b is picked
  // as the latest. Equal ids rank neither way, which keeps the order strict.
  return a.session_id() > b.session_id();
}

}  // namespace quorix::updater
