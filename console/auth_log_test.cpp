#include "console/auth_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace zub::console {
namespace {

namespace fs = std::filesystem;

TEST(RedactSecrets, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sign-in start email=a@b.c", "sign-in start email=a@b.c"},
      {"password=hunter2 and more words", "password=[redacted] and more words"},
      {R"({"password": "hunter2", "email": "x"})", R"({"password": "[redacted]", "email": "x"})"},
      {"Password=abc", "Password=[redacted]"},
      {"PASSWORD: abc", "PASSWORD: [redacted]"},
      {"passwordhash=x", "passwordhash=[redacted]"},
      {"masterPasswordHash='deadbeef'", "masterPasswordHash='[redacted]'"},
      {"password_set=true", "password_set=true"},
      {"password=", "password="},
      {"password=   ", "password=   "},
      {"password = abc", "password = [redacted]"},
      {"password\u3000=abc", "password\u3000=[redacted]"},
      {"password=a&user=b&x=c done", "password=[redacted] done"},
      {"mypassword=abc", "mypassword=[redacted]"},
      {"totp=123456,session=s1}", "totp=[redacted],session=[redacted]}"},
      {"access_token:\n\tabc", "access_token:\n\t[redacted]"},
      {"two_factor_token=1 twofactortoken=2 twofactorremember=3",
       "two_factor_token=[redacted] twofactortoken=[redacted] twofactorremember=[redacted]"},
      {"refresh_token=\"r\"", "refresh_token=\"[redacted]\""},
      {"session ok", "session ok"},
      {"密码 password=秘密 完成", "密码 password=[redacted] 完成"},
      {"password=\"\"", "password=\"\""},
      // White space of any kind ends a bare value and may stand before one.
      {"password=hunter2\ttotp=\"one two\"", "password=[redacted]\ttotp=\"[redacted]\""},
      {"password=hunter2\nsession=\"one two\"", "password=[redacted]\nsession=\"[redacted]\""},
      {"password:\u3000\"two words\"", "password:\u3000\"[redacted]\""},
      {"password=秘密\u3000totp=1\u00a0more", "password=[redacted]\u3000totp=[redacted]\u00a0more"},
      {"password=\u3000\u2003", "password=\u3000\u2003"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
  }
}

// Values in quotes run to their matching quote, also when the quotes are
// backslash-escaped (a server's message inside a quoted status text).
TEST(RedactSecrets, QuotedValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // The status text of an Authenticate answer, as the console logs it.
      {R"(status: Unauthenticated, message: "rejected {\"password\": \"hunter2\"} and password=\"two words\"", details: [])",
       R"(status: Unauthenticated, message: "rejected {\"password\": \"[redacted]\"} and password=\"[redacted]\"", details: [])"},
      // The same message as a plain text.
      {R"(rejected {"password": "hunter2"} and password="two words")",
       R"(rejected {"password": "[redacted]"} and password="[redacted]")"},
      // Both quote characters, plain and escaped.
      {"password='two words' x", "password='[redacted]' x"},
      {R"(password=\'two words\' x)", R"(password=\'[redacted]\' x)"},
      {R"('password': 'a, b}' x)", R"('password': '[redacted]' x)"},
      // A quote of the other kind inside a value is part of it.
      {R"(password="it's mine" x)", R"(password="[redacted]" x)"},
      // Nested escapes: an escaped quote inside the value, a quote one level
      // deeper inside an escaped value, escaped backslashes before the close.
      {R"(password="a\"b c" x)", R"(password="[redacted]" x)"},
      {R"(password=\"a\\\"b c\" x)", R"(password=\"[redacted]\" x)"},
      {R"(password="ab\\" x)", R"(password="[redacted]" x)"},
      {R"(password=\"ab\\\\\" x)", R"(password=\"[redacted]\" x)"},
      // An outer quote ends the value with the text around it.
      {R"(message: "password=\"abc" and more)", R"(message: "password=\"[redacted]" and more)"},
      // No closing quote: the value runs to the end.
      {R"(password="abc def)", R"(password="[redacted])"},
      // A value without quotes ends before an escaped quote.
      {R"({\"totp\":123456\"})", R"({\"totp\":[redacted]\"})"},
      // Backslashes between a key and its separator are no quote marks.
      {R"(password\=abc)", R"(password\=abc)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
  }
  // Text without a key name stays byte for byte, whatever its quoting.
  for (const char* text : {R"(a \"quoted\" \\"text\\" with \ and ' and ")",
                           R"(status: Unknown, message: "no \"secret\" here", details: [])",
                           "\\\\\\\"\"'", "ends with a backslash \\"}) {
    EXPECT_EQ(redact_secrets(text), text);
  }
}

// Key names match with ASCII case and the separators '_' and '-' ignored.
TEST(RedactSecrets, KeySpellings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"accessToken": "a b", "refreshToken": "c"})",
       R"({"accessToken": "[redacted]", "refreshToken": "[redacted]"})"},
      {"access-token: abc", "access-token: [redacted]"},
      {"ACCESS_TOKEN=abc", "ACCESS_TOKEN=[redacted]"},
      {"x-access-token: abc", "x-access-token: [redacted]"},
      {"Two-Factor-Remember=1 two_factorToken=2",
       "Two-Factor-Remember=[redacted] two_factorToken=[redacted]"},
      {"master_password_hash='x'", "master_password_hash='[redacted]'"},
      {"pass-word=x", "pass-word=[redacted]"},
      {"Session=s1", "Session=[redacted]"},
      // A separator after the key name is no part of it: still no match.
      {"password_set=true access_token_expiry=5 session-id=7",
       "password_set=true access_token_expiry=5 session-id=7"},
      {"password_=x -password-=y", "password_=x -password-=y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
  }
}

// A value without quotes ends where the next secret key begins, so that key's
// value is redacted too, whatever its form.
TEST(RedactSecrets, AValueNeverSwallowsTheNextSecretKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(password=a1&totp="one two")", R"(password=[redacted]totp="[redacted]")"},
      {"password=a1;session='s v'", "password=[redacted]session='[redacted]'"},
      {"password=a1&totp : x y", "password=[redacted]totp : [redacted] y"},
      {R"(password=a1&session={"id": "s v"} x)", "password=[redacted]session=[redacted] x"},
      {"access_token=a-refreshToken:b", "access_token=[redacted]refreshToken:[redacted]"},
      // Without its separator a key name inside a value is part of it.
      {"password=mypassword1&totp2 x", "password=[redacted] x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
  }
}

// A secret key whose value opens an object or an array loses the whole value.
TEST(RedactSecrets, ObjectsAndArraysAreRedactedWhole) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"session": {"id": "s1", "token": "t"}})", R"({"session": [redacted]})"},
      {R"({"password": ["a", "b"]} x)", R"({"password": [redacted]} x)"},
      {"session = [1, [2, {3}], 4] after", "session = [redacted] after"},
      // Closers and quotes inside quoted texts do not count.
      {R"({"session": {"a": "}]\"'", "b": [1, {"c": "d"}]}, "e": 1})",
       R"({"session": [redacted], "e": 1})"},
      {R"({'session': {'k': 'v}'}, 'e': 1})", R"({'session': [redacted], 'e': 1})"},
      // An object inside a quoted status text, with escaped quotes.
      {R"(message: "{\"session\": {\"id\": \"s}1\"}} after", details: [])",
       R"(message: "{\"session\": [redacted]} after", details: [])"},
      // Never closed: to the end.
      {R"(session={"a": 1, "b": "x)", "session=[redacted]"},
      {"password=[", "password=[redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
  }
}

// Text that carries its own escapes (a quoted status text, escaped JSON): an
// escaped blank stands where a blank would, around the separator, and ends a
// bare value where another secret key follows it.
TEST(RedactSecrets, EscapedBlanks) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(message: "password=a1\ttotp=\"one two\"")",
       R"(message: "password=[redacted]\ttotp=\"[redacted]\"")"},
      {R"(password=a1\r\nsession=\"s v\")", R"(password=[redacted]\r\nsession=\"[redacted]\")"},
      {R"(password=a1\u{b}totp=\"x y\")", R"(password=[redacted]\u{b}totp=\"[redacted]\")"},
      {R"(password=a1\u000ctotp=x)", R"(password=[redacted]\u000ctotp=[redacted])"},
      {R"(password=a1\x0btotp=x)", R"(password=[redacted]\x0btotp=[redacted])"},
      {R"(password=a1\u{2028}totp=x)", R"(password=[redacted]\u{2028}totp=[redacted])"},
      {R"(password:\t\"x y\")", R"(password:\t\"[redacted]\")"},
      {R"(password\n: x)", R"(password\n: [redacted])"},
      // A backslash of the value's own, where no secret key follows: the
      // value goes on.
      {R"(password=my\nice word)", R"(password=[redacted] word)"},
      {R"(password=a\tb\tnote=c d)", R"(password=[redacted] d)"},
      // An even run of backslashes is literal, and an escape of a letter is
      // no blank: both stay in the value, up to the next key.
      {R"(password=a\\ttotp=1)", R"(password=[redacted]totp=[redacted])"},
      {R"(password=a\u0041totp=1 x)", R"(password=[redacted]totp=[redacted] x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
  }
}

TEST(RedactField, SecretNamesLoseTheirValueOthersTheirSecrets) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"authorization", "Bearer abc", "[redacted]"},
      {"proxy-authorization", "Basic abc", "[redacted]"},
      {"cookie", "sid=abc", "[redacted]"},
      {"set-cookie", "sid=abc", "[redacted]"},
      {"x-access-token", "abc", "[redacted]"},
      {"x-csrf-token", "abc", "[redacted]"},
      {"x-api-secret", "abc", "[redacted]"},
      {"x-user-password", "abc", "[redacted]"},
      {"x-session-id", "abc", "[redacted]"},
      {"x-totp", "123456", "[redacted]"},
      {"X-Two-Factor-Remember", "1", "[redacted]"},
      {"x-reason", "locked", "locked"},
      {"x-note", "password=abc more", "password=[redacted] more"},
      {"x-note-bin", "password=a\ttotp=\"b c\"", "password=[redacted]\ttotp=\"[redacted]\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_field(c.name, c.value), c.want) << c.name;
  }
}

// A text made of key names used to cost the square of their number: each
// one searched the rest of the text for a separator.
TEST(RedactSecrets, LongRunsOfKeyNamesAreRedactedPromptly) {
  std::string names;
  while (names.size() < (256 << 10)) names += "masterpasswordhash";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = redact_secrets(names + "=secret");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, names + "=[redacted]");
  // Generous: linear work takes milliseconds, the square took minutes.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// The same for the other runs the rules step over: separators inside key
// names, escaped blanks, brackets and quotes of structured values.
TEST(RedactSecrets, LongRunsOfEveryKindAreRedactedPromptly) {
  const auto repeated = [](std::string_view piece) {
    std::string text;
    while (text.size() < (256 << 10)) text += piece;
    return text;
  };
  const std::string texts[] = {
      repeated("m-a_s-t_e-r-p-a-s-s-w-o-r-d-h-a-s-h"),
      "p" + repeated("-") + "assword=x",
      "password=a" + repeated("\\t") + "x",
      "password=a" + repeated("&totp"),
      repeated("password=a&"),
      "password=a" + repeated("\\tpassword"),
      repeated("password\\t"),
      "session=" + repeated("{[\""),
      repeated("session={"),
      repeated("password:\\u{b}\\\"x\\\" "),
  };
  for (const auto& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = redact_secrets(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << text.substr(0, 40);
    EXPECT_FALSE(out.empty());
  }
}

TEST(AuthLogPart, LongPartsAreCutWithAMark) {
  EXPECT_EQ(auth_log_part("short id"), "short id");
  const std::string exact(kAuthLogPartLimit, 'a');
  EXPECT_EQ(auth_log_part(exact), exact);
  const std::string huge(10 << 20, 'x');
  EXPECT_EQ(auth_log_part(huge), std::string(kAuthLogPartLimit, 'x') + " …[" +
                                     std::to_string(huge.size() - kAuthLogPartLimit) +
                                     " bytes cut]");
  // The cut falls between characters: the three-byte character that crosses
  // the limit goes whole.
  const std::string chinese = std::string(kAuthLogPartLimit - 1, 'a') + "中文";
  EXPECT_EQ(auth_log_part(chinese), std::string(kAuthLogPartLimit - 1, 'a') + " …[6 bytes cut]");
  // The mark stays outside a secret value that the cut shortened.
  EXPECT_EQ(redact_secrets(auth_log_part("password=" + huge)),
            "password=[redacted] …[" + std::to_string(huge.size() + 9 - kAuthLogPartLimit) +
                " bytes cut]");
}

TEST(EscapeControlChars, OneMessageIsOneLine) {
  EXPECT_EQ(escape_control_chars("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(escape_control_chars("x\x1b[31my\x7f"), "x\\x1b[31my\\x7f");
  EXPECT_EQ(escape_control_chars("p\u2028q\u0085r"), "p\\u{2028}q\\u{0085}r");
  EXPECT_EQ(escape_control_chars("bad\xff byte"), "bad\\xff byte");
  EXPECT_EQ(escape_control_chars("中文 ok"), "中文 ok");
}

TEST(AuthLogLine, Format) {
  EXPECT_EQ(auth_log_timestamp(1741158489), "2025-03-05T07:08:09Z");
  EXPECT_EQ(auth_log_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(auth_log_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(auth_log_line("sign-in password=x", 1741158489, 42),
            "2025-03-05T07:08:09Z pid=42 console sign-in password=[redacted]\n");
  // A forged second line stays inside the first.
  EXPECT_EQ(auth_log_line("user=a\n2025-01-01T00:00:00Z pid=1 console ok", 0, 7),
            "1970-01-01T00:00:00Z pid=7 console user=a\\n2025-01-01T00:00:00Z pid=1 console ok\n");
  // Secrets are redacted before escaping: the newline ends the value, where
  // its escaped form would not.
  EXPECT_EQ(auth_log_line("password=ab\ncd", 0, 7),
            "1970-01-01T00:00:00Z pid=7 console password=[redacted]\\ncd\n");
  // Server texts that once left a secret in clear past white space.
  for (const char* text : {"password=hunter2\ttotp=\"one two\"",
                           "password=hunter2\nsession=\"one two\"", "password:\u3000\"one two\""}) {
    const std::string line = auth_log_line(text, 0, 7);
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("one two"), std::string::npos) << line;
  }
}

class AuthLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zub-authlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(AuthLogFile, CreatesPrivateDirectoriesAndFileAndAppends) {
  const auto file = dir_ / "home" / "logs" / "auth.log";
  auth_log_to(file, "first password=p1");
  auth_log_to(file, "second");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "home" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = read(file);
  const std::string pid = " pid=" + std::to_string(getpid()) + " console ";
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 20 + pid.size() + std::string("first password=[redacted]").size());
  EXPECT_EQ(got[0].substr(20), pid + "first password=[redacted]");
  EXPECT_EQ(got[1].substr(20), pid + "second");
}

TEST_F(AuthLogFile, ZubHomeFromEnvironment) {
  const char* saved = getenv("ZUB_HOME");
  std::string saved_value = saved ? saved : "";
  setenv("ZUB_HOME", (dir_ / "zh").c_str(), 1);
  auth_log("hello");
  if (saved) {
    setenv("ZUB_HOME", saved_value.c_str(), 1);
  } else {
    unsetenv("ZUB_HOME");
  }
  EXPECT_NE(read(dir_ / "zh" / "logs" / "auth.log").find(" console hello\n"), std::string::npos);
}

TEST_F(AuthLogFile, UnwritableHomeIsIgnored) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  std::filesystem::permissions(
      dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auth_log_to(dir_ / "logs" / "auth.log", "nothing");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(AuthLogFile, PathThatIsADirectoryIsIgnored) {
  // Works as root too: a directory where the file should be cannot be opened.
  const auto file = dir_ / "logs" / "auth.log";
  std::filesystem::create_directories(file);
  auth_log_to(file, "nothing");
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(AuthLogFile, NeverWritesThroughALinkOrIntoAnythingButItsOwnFile) {
  const auto logs = dir_ / "logs";
  const auto file = logs / "auth.log";
  const auto target = dir_ / "target";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(target, file); }},
      {"link to nothing", [&] { fs::create_symlink(dir_ / "absent", file); }},
      {"link to a folder", [&] { fs::create_directory_symlink(logs / "folder", file); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs);
    fs::create_directories(logs / "folder");
    std::ofstream(target) << "precious\n";
    c.plant();
    auth_log_to(file, "planted password=x");
    EXPECT_EQ(read(target), "precious\n") << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "absent")) << c.name;
    EXPECT_TRUE(fs::is_empty(logs / "folder")) << c.name;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
  }
}

TEST_F(AuthLogFile, APipeGetsNoLine) {
  const auto file = dir_ / "auth.log";
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // With a reader the pipe would take the line; the log refuses it instead.
  const int reader = open(file.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auth_log_to(file, "line");
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  close(reader);
  // Without a reader the open does not wait for one.
  auth_log_to(file, "line");
}

TEST_F(AuthLogFile, AFileOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  const auto file = dir_ / "auth.log";
  std::ofstream(file) << "theirs\n";
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  auth_log_to(file, "line");
  EXPECT_EQ(read(file), "theirs\n");
}

TEST_F(AuthLogFile, ConcurrentLinesStayWhole) {
  const auto file = dir_ / "auth.log";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) auth_log_to(file, "thread " + std::to_string(t) + " line");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(read(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line.find(" line"), std::string::npos);
    EXPECT_EQ(line.find(" line"), line.size() - 5);
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace zub::console
