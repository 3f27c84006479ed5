// The saved-connection, keychain and remote-host commands through the
// headless command driver: the file in a private configuration directory,
// passwords in the real keyring of the test session, and the local server
// as the stand-in suite started in a private Zub home.
#include "console/commands/connection_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "console/auth_log.h"
#include "console/commands/command_driver.h"
#include "console/connections/keychain.h"
#include "console/grpc/session.h"
#include "console/random_id.h"
#include "testing/fake_zub_server/fake_zub_server.h"
#include "testing/local_home/local_home.h"
#include "testing/special_files/special_files.h"

namespace zub::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one saved-connection record with fixed filler values. Tests vary the id, where an empty
// one asks the command to create it, the kind, and password_saved, which decides whether a keyring
// item is kept or dropped.
json Record(const std::string& id, const std::string& kind, bool password_saved = false) {
  return {{"id", id},
          {"label", "Lab"},
          {"kind", kind},
          {"host", "h.example"},
          {"port", 8443},
          {"ssh_host", ""},
          {"ssh_user", ""},
          {"tls", true},
          {"tls_server_name", ""},
          {"auth_email", "a@b.c"},
          {"password_saved", password_saved}};
}

// Wraps a reply as a scripted call that answers with one message. Several of these in a list
// answer successive calls in order, as the discovery failure test relies on.
json Text(const std::string& reply) { return {{"messages", {{{"result_text", reply}}}}}; }

// Gives each test a private home and a driver bound to it. The tests judge a command by its result
// and by what it leaves behind: connections.json, keyring items, auth.log and the requests
// recorded by the fake server.
class ConnectionCommands : public ::testing::Test {
 protected:
  ConnectionCommands() { driver_.app().set_resource_dir(ZUB_BUNDLE_DIR); }

  // Runs one command to its end with a limit of 60 seconds and hands back just the result part of
  // the outcome. Events stay in the driver's app and are read from there.
  CommandResult Call(const std::string& name, const json& args = json::object()) {
    return driver_.call(name, args, std::chrono::seconds(60)).result;
  }
  // A resource directory without a suite: any local-server step fails.
  void WithoutSuite() { driver_.app().set_resource_dir(home_.scratch() / "no-bundle"); }

  // Returns the log messages without the text in front of them. If the log does not exist, the
  // stream fails to open and the list is empty, which is how a test shows that nothing was logged.
  std::vector<std::string> AuthLog() const {
    std::ifstream in(home_.home() / "logs" / "auth.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // The marker " console " is 9 characters long, hence at + 9: a line "T console credential
      // read" becomes "credential read". A line without the marker is kept whole, so a malformed
      // one makes the comparison fail instead of vanishing.
      const auto at = line.find(" console ");
      lines.push_back(at == std::string::npos ? line : line.substr(at + 9));
    }
    return lines;
  }
  // Keeps the Invoke and RunOperation requests in recorded order and drops other methods, so that
  // tests can expect exact counts however many other requests a connection makes.
  std::vector<zub::testing::RecordedRequest> Invokes() const {
    std::vector<zub::testing::RecordedRequest> out;
    for (auto& r : zub::testing::read_recorded_requests(home_.record())) {
      if (r.method == "Invoke" || r.method == "RunOperation") out.push_back(r);
    }
    return out;
  }

  // Must stay declared before driver_: members are built in this order and destroyed in reverse,
  // so the private home is there before the driver starts and outlasts it.
  zub::testing::LocalHome home_;
  CommandDriver driver_;
};

TEST_F(ConnectionCommands, SaveLoadAndDeleteRoundTripThroughTheKeyring) {
  WithoutSuite();
  auto saved =
      Call("save_connection", {{"conn", Record("", "remote", true)}, {"password", "pw-1"}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  json expected = Record(id, "remote", true);
  // Parsing the dump again gives a json whose keys are sorted, so this compares fields and values
  // but not their order. The dump comparison below does cover the order.
  EXPECT_EQ(json::parse(saved->dump()), expected);
  auto listed = Call("list_connections");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].dump(), saved->dump());

  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "pw-1");
  // Kept: saved again without a password, or with an empty one.
  ASSERT_TRUE(Call("save_connection", {{"conn", *saved}}).ok());
  // With password_saved still true, an empty password counts as none given: "pw-1" stays in the
  // keyring and is not overwritten with "".
  ASSERT_TRUE(Call("save_connection", {{"conn", *saved}, {"password", ""}}).ok());
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "pw-1");
  EXPECT_EQ(Call("list_connections")->size(), 1u);  // replaced, not appended

  json unsaved = *saved;
  unsaved["password_saved"] = false;
  // password_saved set to false wins over a password sent along with it: "ignored" is not stored
  // and the old item is removed, so the next load gives an empty string.
  ASSERT_TRUE(Call("save_connection", {{"conn", unsaved}, {"password", "ignored"}}).ok());
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "");

  ASSERT_TRUE(Call("delete_connection", {{"id", id}})->is_null());
  EXPECT_EQ(Call("list_connections")->dump(), "[]");
  // One line for each of the three loads above, in order. Saving and deleting add none, and the
  // last load finds no item because the save before it removed it.
  EXPECT_THAT(AuthLog(), ElementsAre("credential read id=" + id + " present=true",
                                     "credential read id=" + id + " present=true",
                                     "credential read id=" + id + " missing"));
  for (const auto& line : AuthLog()) EXPECT_THAT(line, ::testing::Not(HasSubstr("pw-1")));
}

// A stored empty password and a missing item both load as an empty string. Just the log tells them
// apart, with present=false for the first and missing for the second.
TEST_F(ConnectionCommands, EmptySecretIsPresentFalse) {
  // The keyring is not part of the private home, so a random id keeps this item from colliding
  // with one that another run left there.
  const std::string id = "empty-" + console::random_uuid_v4();
  auto entry = connections::credential_entry(id);
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->set_password("").ok());
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "");
  EXPECT_THAT(AuthLog(), ElementsAre("credential read id=" + id + " present=false"));
  EXPECT_TRUE(entry->remove().ok());
  EXPECT_TRUE(entry->remove().ok());  // a missing item deletes silently
}

TEST_F(ConnectionCommands, PasswordsAndIdsAreKeptWholeOrRefused) {
  WithoutSuite();
  // A password goes into the keyring and back byte for byte, NULs included.
  const std::string password("ab\0cd\0", 6);
  auto saved =
      Call("save_connection", {{"conn", Record("", "remote", true)}, {"password", password}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), password);

  // An id that holds a NUL would name the item of the id before it: storing
  // a password for it is refused before anything is saved, and the other
  // item is neither read, replaced nor removed.
  const std::string prefix = "nul-" + console::random_uuid_v4();
  ASSERT_TRUE(connections::credential_entry(prefix)->set_password("theirs").ok());
  // Length 2 again keeps the NUL and the x. Code that stops at the NUL would see this id as equal
  // to prefix and reach the item that holds "theirs".
  const std::string with_nul = prefix + std::string("\0x", 2);
  auto refused =
      Call("save_connection", {{"conn", Record(with_nul, "remote", true)}, {"password", "mine"}});
  EXPECT_EQ(refused.error(),
            "保存密码到系统凭据库失败: the account holds a NUL character or is not UTF-8, which "
            "the keyring cannot store");
  // The one record is the first save's. The refused one was not added, so the keyring step has to
  // come before the file is written.
  EXPECT_EQ(Call("list_connections")->size(), 1u);
  EXPECT_EQ(*Call("load_saved_password", {{"id", with_nul}}), "");
  // The same id is accepted when no password has to be stored. This save and the delete below both
  // have a keyring item to drop, and must succeed without dropping the one under prefix.
  ASSERT_TRUE(Call("save_connection", {{"conn", Record(with_nul, "remote", false)}}).ok());
  ASSERT_TRUE(Call("delete_connection", {{"id", with_nul}}).ok());
  EXPECT_EQ(*Call("load_saved_password", {{"id", prefix}}), "theirs");
  EXPECT_TRUE(connections::credential_entry(prefix)->remove().ok());
  // The NUL shows up in the log as the four characters \x00, so the entry for with_nul stays
  // readable and distinct from the one for prefix.
  EXPECT_THAT(AuthLog(), ElementsAre("credential read id=" + id + " present=true",
                                     "credential read id=" + prefix + "\\x00x missing",
                                     "credential read id=" + prefix + " present=true"));
}

TEST_F(ConnectionCommands, AHugeIdMakesAShortLogLine) {
  // 10 << 20 is 10485760 bytes, far above the limit for one part of a log line. The lookup still
  // answers with an empty password, and the log line states how many bytes were cut.
  const std::string id(10 << 20, 'i');
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "");
  const auto log = AuthLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_LT(log[0].size(), 2 * console::kAuthLogPartLimit);
  EXPECT_THAT(log[0], HasSubstr(" bytes cut] missing"));
}

TEST_F(ConnectionCommands, IdentityRules) {
  WithoutSuite();
  const std::string kept = "kept-" + console::random_uuid_v4();
  // An id that starts with "managed:" is not kept for a saved record: the command gives it a new
  // one, 36 characters long like any UUID in text form. An ordinary id such as kept is stored as
  // given.
  auto managed = Call("save_connection", {{"conn", Record("managed:box", "local")}});
  ASSERT_TRUE(managed.ok()) << managed.error();
  EXPECT_EQ((*managed)["id"].get<std::string>().size(), 36u);
  auto first = Call("save_connection", {{"conn", Record(kept, "remote")}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["id"], kept);
  json changed = Record(kept, "remote");
  changed["label"] = "Changed";
  ASSERT_TRUE(Call("save_connection", {{"conn", changed}}).ok());
  auto listed = *Call("list_connections");
  ASSERT_EQ(listed.size(), 2u);
  // The second save of kept replaces the record where it stands, at index 1 behind the formerly
  // managed one, so the list stays at two entries.
  EXPECT_EQ(listed[1]["label"], "Changed");
  EXPECT_FALSE(fs::exists(home_.home() / "run"));  // no local server was involved
}

TEST_F(ConnectionCommands, RefusedRecordChangesNothing) {
  json bad = Record("x", "remote");
  bad.erase("host");
  auto refused = Call("save_connection", {{"conn", bad}});
  EXPECT_THAT(refused.error(), HasSubstr("missing field `host`"));
  EXPECT_FALSE(fs::exists(home_.config() / "zub-console" / "connections.json"));
  // A record may also be an array, read by position: id, label, kind, host, port, ssh_host,
  // ssh_user. The fields after these seven are left out here, and tls then reads as false.
  auto array_form =
      Call("save_connection", {{"conn", json::array({"arr", "A", "remote", "h", 1, "", ""})}});
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ((*array_form)["tls"], false);
}

TEST_F(ConnectionCommands, SshSaveStoresFirstAndReportsAnUnpreparedLocalServer) {
  WithoutSuite();
  json record = Record("", "ssh", true);
  record["ssh_host"] = " host.example ";
  record["ssh_user"] = "me";
  auto saved = Call("save_connection", {{"conn", record}, {"password", "pw"}});
  // The error comes from registering the device, which needs the local server. That step follows
  // the save, so the command fails although the record and the password are already stored.
  EXPECT_THAT(saved.error(), StartsWith("读取内置运行时清单 "));
  EXPECT_THAT(saved.error(), HasSubstr("`scripts/build runtime`；release 安装包可能已损坏"));
  auto listed = *Call("list_connections");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["ssh_host"], "me@host.example");
  EXPECT_EQ(listed[0]["ssh_user"], "");
  EXPECT_EQ(listed[0]["host"], "127.0.0.1");
  EXPECT_EQ(listed[0]["port"], 47653);
  const std::string id = listed[0]["id"];
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "pw");
  // Saving the id as "remote" with password_saved false removes the keyring item without needing
  // the local server, which is not available in this test.
  ASSERT_TRUE(Call("save_connection", {{"conn", Record(id, "remote")}}).ok());  // clean up
}

TEST_F(ConnectionCommands, DeleteOfAnUnknownIdRewritesTheFileAndDropsTheItem) {
  WithoutSuite();
  const std::string id = "gone-" + console::random_uuid_v4();
  ASSERT_TRUE(connections::credential_entry(id)->set_password("x").ok());
  // No file and no record exist for this id, yet the delete succeeds. It removes the keyring item
  // and writes an empty list, so the file is created here.
  ASSERT_TRUE(Call("delete_connection", {{"id", id}})->is_null());
  EXPECT_EQ(*Call("load_saved_password", {{"id", id}}), "");
  std::ifstream in(home_.config() / "zub-console" / "connections.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[]");
}

TEST_F(ConnectionCommands, UnreadableFileStopsDiscoveryBeforeTheLocalServer) {
  WithoutSuite();
  fs::create_directories(home_.config() / "zub-console");
  std::ofstream(home_.config() / "zub-console" / "connections.json") << "{";
  // The suite is missing as well, so a discovery that went to the local server first would report
  // that instead. The parse error proves that the saved list is read first.
  EXPECT_THAT(Call("discover_connections").error(), HasSubstr("at line 1 column 1"));
  EXPECT_THAT(Call("list_connections").error(), HasSubstr("at line 1 column 1"));
}

TEST_F(ConnectionCommands, ASpecialFileFailsEveryReaderAtOnce) {
  WithoutSuite();
  const fs::path file = home_.config() / "zub-console" / "connections.json";
  fs::create_directories(file.parent_path());
  // Saving and deleting belong here too, because both read the current list before they write. All
  // four must give the same error for each kind of special file.
  const std::pair<const char*, json> calls[] = {
      {"list_connections", json::object()},
      {"discover_connections", json::object()},
      {"save_connection", {{"conn", Record("special", "remote")}}},
      {"delete_connection", {{"id", "special"}}},
  };
  zub::testing::with_each_special_file(file, [&](const std::string& special) {
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(Call(command, args).error(),
                "读取设备连接文件 \"" + file.string() + "\" 失败: not a regular file")
          << command << " with " << special;
    }
  });
}

// Every command that reads the list says which file it could not read, and
// none of them touches it.
TEST_F(ConnectionCommands, AnUnreadableFileIsNamedByEveryCommand) {
  WithoutSuite();
  const fs::path file = home_.config() / "zub-console" / "connections.json";
  fs::create_directories(file.parent_path());
  // Column 15 is the closing quote of the second "id", counted from 1 at the opening bracket. A
  // repeated field is refused, since picking one of the two values could lose data on the next
  // save.
  const std::string text = R"([{"id":"a","id":"b"}])";
  std::ofstream(file) << text;
  const std::pair<const char*, json> calls[] = {
      {"list_connections", json::object()},
      {"discover_connections", json::object()},
      {"save_connection", {{"conn", Record("new", "remote")}}},
      {"delete_connection", {{"id", "a"}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(Call(command, args).error(), "解析设备连接文件 \"" + file.string() +
                                               "\" 失败: duplicate field `id` at line 1 column 15")
        << command;
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// connections.json kept with the user's other dotfiles and linked into the
// console's folder: saves and deletes go to that file, the link stays, the
// file keeps its mode, and no temporary file is left in either folder.
TEST_F(ConnectionCommands, SavesGoThroughALinkedFile) {
  WithoutSuite();
  const fs::path folder = home_.config() / "zub-console";
  const fs::path dotfiles = home_.scratch() / "dotfiles";
  fs::create_directories(folder);
  fs::create_directories(dotfiles);
  const fs::path kept = dotfiles / "connections.json";
  std::ofstream(kept) << "[]";
  fs::permissions(kept, fs::perms(0600));
  // The link is relative to the folder that holds it. Its text is compared after the saves,
  // because renaming a new file onto the link's own path would turn it into a regular file.
  const fs::path link = fs::relative(kept, folder);
  fs::create_symlink(link, folder / "connections.json");
  // Reads through the target's path and not through the link, so the content seen here proves that
  // the linked file itself was written.
  const auto read_kept = [&] {
    std::ifstream in(kept);
    return json::parse(in);
  };

  auto saved = Call("save_connection", {{"conn", Record("kept-1", "remote")}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_kept(), json::array({Record("kept-1", "remote")}));
  ASSERT_TRUE(Call("save_connection", {{"conn", Record("kept-2", "local")}}).ok());
  ASSERT_TRUE(Call("delete_connection", {{"id", "kept-1"}}).ok());
  EXPECT_EQ(read_kept(), json::array({Record("kept-2", "local")}));
  EXPECT_EQ(Call("list_connections")->size(), 1u);
  EXPECT_EQ(fs::read_symlink(folder / "connections.json"), link);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0600));
  for (const fs::path& f : {folder, dotfiles}) {
    // Each folder must hold exactly one entry, the link in one and the file in the other. A
    // leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(f), fs::directory_iterator()), 1) << f;
  }

  // A link whose file is not there yet: the first save creates it there.
  fs::remove(kept);
  EXPECT_EQ(Call("list_connections")->dump(), "[]");
  ASSERT_TRUE(Call("save_connection", {{"conn", Record("kept-3", "remote")}}).ok());
  EXPECT_TRUE(fs::is_symlink(folder / "connections.json"));
  EXPECT_EQ(read_kept(), json::array({Record("kept-3", "remote")}));
}

TEST_F(ConnectionCommands, BlankTargetsAreRefusedBeforeAnythingStarts) {
  // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just ASCII
  // ones. The suite is available in this test, so the missing folders below show that the check
  // runs before any installation.
  EXPECT_EQ(Call("probe_remote_host", {{"sshTarget", " \u3000 "}}).error(), "请填写 SSH 主机");
  EXPECT_EQ(Call("provision_remote_host",
                 {{"alias", "a"}, {"sshTarget", "  "}, {"confirm", ""}, {"actionKey", "k"}})
                .error(),
            "请填写 SSH 主机");
  EXPECT_FALSE(fs::exists(home_.home() / "bin"));
  EXPECT_FALSE(fs::exists(home_.home() / "runtime-cache"));
}

// With the stand-in suite: the local server is installed and started in the
// private home, and each command sends its one request there.
TEST_F(ConnectionCommands, SshSaveAndDeleteRegisterWithTheLocalServer) {
  home_.set_server_script(json::object());
  json record = Record("", "ssh");
  record["label"] = " box ";
  record["ssh_host"] = "host.example:2222";
  record["ssh_user"] = " me ";
  auto saved = Call("save_connection", {{"conn", record}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(Call("delete_connection", {{"id", (*saved)["id"]}}).ok());
  ASSERT_TRUE(Call("delete_connection", {{"id", "managed:"}}).ok());
  const auto invokes = Invokes();
  ASSERT_EQ(invokes.size(), 3u);
  EXPECT_EQ(invokes[0].inner, "register_managed_device");
  // Payloads are compared as text, so key order counts. The label is trimmed for the alias, and
  // user, host and port travel together as the target's alias, with Host, Port and User left
  // empty.
  EXPECT_EQ(
      invokes[0].payload,
      R"({"Alias":"box","ProvisionedVersion":"","Tags":null,"Target":{"Alias":"me@host.example:2222","Host":"","Port":0,"User":""}})");
  EXPECT_EQ(invokes[0].project_root, "");
  EXPECT_EQ(invokes[0].workspace_plane, "global");
  EXPECT_EQ(invokes[1].inner, "remove_managed_device");
  // The saved label is sent as stored, with its blanks, unlike the trimmed alias at registration.
  // The third delete has no saved record, so its alias is what follows "managed:" in the id, here
  // nothing.
  EXPECT_EQ(invokes[1].payload, R"({"Alias":" box "})");
  EXPECT_EQ(invokes[2].payload, R"({"Alias":""})");
}

TEST_F(ConnectionCommands, DiscoveryMergesDevicesIntoTheSavedList) {
  WithoutSuite();
  json box = Record("saved-box", "ssh");
  box["label"] = "Box";
  box["ssh_host"] = "old@box";
  ASSERT_TRUE(Call("save_connection", {{"conn", Record("saved-remote", "remote")}}).ok());
  // The suite comes back before the ssh record is saved, because that save registers with the
  // local server. The remote record above needed no such step.
  driver_.app().set_resource_dir(ZUB_BUNDLE_DIR);
  home_.set_server_script(
      {{"methods",
        {{"list_managed_devices", {Text(R"([{"Alias":"BOX","SSHTarget":"root@box","Extra":[1]},
                    {"Alias":"Ünï","SSHTarget":"a@x"},
                    {"Alias":"Ünï","SSHTarget":"b@x"}])")}}}}});
  ASSERT_TRUE(Call("save_connection", {{"conn", box}}).ok());
  auto found = Call("discover_connections");
  ASSERT_TRUE(found.ok()) << found.error();
  // Two saved records and three devices give three entries. "BOX" joins the saved "Box" despite
  // the case, keeps its id and takes over the device's label and target. The two "Ünï" devices
  // become one, and the later target b@x wins.
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0]["id"], "saved-remote");
  EXPECT_EQ((*found)[1]["id"], "saved-box");
  EXPECT_EQ((*found)[1]["label"], "BOX");
  EXPECT_EQ((*found)[1]["ssh_host"], "root@box");
  EXPECT_EQ(
      (*found)[2].dump(),
      R"({"id":"managed:ünï","label":"Ünï","kind":"ssh","host":"127.0.0.1","port":47653,"ssh_host":"b@x","ssh_user":"","tls":false,"tls_server_name":"","auth_email":"","password_saved":false})");
  // Nothing was written by discovery.
  EXPECT_EQ((*Call("list_connections"))[1]["label"], "Box");
  ASSERT_TRUE(Call("delete_connection", {{"id", "managed:ünï"}}).ok());
  // This id has no saved record, so the alias is taken from the id itself and arrives in lower
  // case. Folding covers letters beyond ASCII, as Ü to ü shows.
  EXPECT_EQ(Invokes().back().payload, R"({"Alias":"ünï"})");
}

TEST_F(ConnectionCommands, UnreadableDeviceListFailsDiscovery) {
  home_.set_server_script(
      {{"methods", {{"list_managed_devices", {Text(R"([{"Alias":"a"}])"), Text("")}}}}});
  // Column 14 is the brace that closes the device object, where the parser learns that SSHTarget
  // did not come. The second reply is empty text, which is a failure too and not an empty list.
  EXPECT_EQ(Call("discover_connections").error(),
            "解析受管设备清单失败: missing field `SSHTarget` at line 1 column 14");
  EXPECT_THAT(Call("discover_connections").error(), StartsWith("解析受管设备清单失败: "));
}

TEST_F(ConnectionCommands, ProbeAndProvisionSpeakForTheTypedTarget) {
  home_.set_server_script(
      {{"methods", {{"probe_remote_host", {Text(R"({"ZubInstalled":false,"Os":"linux"})")}}}},
       {"operations",
        {{"provision_remote_host",
          {{{"messages",
             {{{"json", {{"operationId", "p1"}, {"event", {{"message", "one"}}}}}},
              {{"json", {{"operationId", "p1"}, {"event", {{"message", "two"}}}}}}}}}}}}}});
  auto probe = Call("probe_remote_host", {{"sshTarget", " Me@Host.Example "}});
  ASSERT_TRUE(probe.ok()) << probe.error();
  // The reply is passed on as a string inside result_json, not as a nested object, so the server's
  // text and key order stay as they were.
  EXPECT_EQ(probe->dump(),
            R"({"result_json":"{\"ZubInstalled\":false,\"Os\":\"linux\"}","error":""})");
  auto provision = Call("provision_remote_host", {{"alias", "  "},
                                                  {"sshTarget", " Me@Host.Example "},
                                                  {"confirm", " yes "},
                                                  {"actionKey", "device:provision:x"}});
  ASSERT_TRUE(provision.ok()) << provision.error();
  EXPECT_EQ(provision->dump(), R"({"result_json":"","error":""})");
  const auto invokes = Invokes();
  ASSERT_EQ(invokes.size(), 2u);
  // The project root uses the trimmed target in lower case, so different spellings of one host
  // share it. The payload keeps the typed case.
  EXPECT_EQ(invokes[0].project_root, "device:me@host.example");
  EXPECT_EQ(invokes[0].payload, R"({"Alias":"Me@Host.Example","Host":"","Port":0,"User":""})");
  EXPECT_EQ(invokes[1].project_root, "device:me@host.example");
  // The blank alias is sent empty, but the confirmation keeps its blanks. Version is the 1.13.99
  // that the fake server reports in its ping, with a v in front.
  EXPECT_EQ(
      invokes[1].payload,
      R"({"Alias":"","Confirm":" yes ","Confirmed":false,"Target":{"Alias":"Me@Host.Example","Host":"","Port":0,"User":""},"Version":"v1.13.99"})");
  // Progress reaches the caller as events and not in the result, which was empty above. The events
  // keep the server's order and carry the caller's action key together with the normalized project
  // root.
  const auto events = driver_.app().events();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "operation-event");
    EXPECT_EQ(events[i].payload["actionKey"], "device:provision:x");
    EXPECT_EQ(events[i].payload["projectRoot"], "device:me@host.example");
    EXPECT_EQ(events[i].payload["operation"], "provision_remote_host");
    EXPECT_EQ(events[i].payload["message"], i == 0 ? "one" : "two");
  }
}

}  // namespace
}  // namespace zub::commands

namespace zub::commands {
namespace {

// Every field but kind holds a value that a local connect does not use to open its session. They
// are still recorded in the target, as the check for "ignored" shows.
json LocalArgs() {
  return {{"kind", "local"}, {"host", "ignored"}, {"port", 1},           {"sshHost", "x"},
          {"sshUser", "y"},  {"tls", true},       {"tlsServerName", "z"}};
}

TEST_F(ConnectionCommands, LocalConnectKeepsAnUnlockedServerAlive) {
  for (const bool unlocked : {true, false}) {
    // Set before the connect that starts the server. Each pass stops the server at its end, so the
    // next one starts with its own script.
    home_.set_server_script({{"unlocked", unlocked}});
    auto ping = Call("connect_target", LocalArgs());
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_EQ(ping->dump(),
              std::string(R"({"version":"1.13.99","instance_id":"fake-zub-server","unlocked":)") +
                  (unlocked ? "true" : "false") + "}");
    // Copies the shared pointer and releases the lock at the end of this statement. Holding it
    // longer would block the disconnect below, which takes the same lock.
    auto session = *driver_.state().session.lock();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->has_keep_alive(), unlocked);
    EXPECT_EQ(driver_.state().target.lock()->value().host, "ignored");
    ASSERT_TRUE(Call("disconnect")->is_null());
    home_.stop_server();
  }
}

}  // namespace
}  // namespace zub::commands

namespace zub::commands {
namespace {

TEST_F(ConnectionCommands, SavesAtOnceLoseNoChange) {
  WithoutSuite();
  std::vector<std::future<CallOutcome>> calls;
  // All eight saves are started before the first is waited for. Each reads the list, changes it
  // and writes it back, so without a common lock two could read the same list and the later write
  // would drop the other's record.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(driver_.call_async(
        "save_connection", {{"conn", Record("parallel-" + std::to_string(i), "local")}}));
  }
  for (auto& call : calls) ASSERT_TRUE(call.get().result.ok());
  EXPECT_EQ(Call("list_connections")->size(), 8u);
}

TEST_F(ConnectionCommands, UnreachableKeyringStopsBeforeAnythingChanges) {
  // The keyring is reached over the session bus, so an address with no socket behind it makes
  // opening it fail.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zub-test-bus", 1);
  EXPECT_THAT(Call("load_saved_password", {{"id", "x"}}).error(),
              StartsWith("打开系统凭据库失败: "));
  // This record has no password to store, but the save still opens the keyring, since it may have
  // an old item to remove. That happens before the file is written, so a failure leaves no
  // connections.json.
  EXPECT_THAT(Call("save_connection", {{"conn", Record("x", "remote")}}).error(),
              StartsWith("打开系统凭据库失败: "));
  EXPECT_TRUE(AuthLog().empty());
  EXPECT_FALSE(fs::exists(home_.config() / "zub-console" / "connections.json"));
}

}  // namespace
}  // namespace zub::commands
