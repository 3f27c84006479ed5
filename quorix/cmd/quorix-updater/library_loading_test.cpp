// The sidecar opens its network and cryptography libraries only for the
// requests that need them. With a copy that cannot serve found first on the
// loader's path, the other requests run as usual, and the requests that need
// it fail with a text that names the library.
#include "quorix/cmd/quorix-updater/sidecar_ops_fixture.h"

namespace quorix::updater::ops_test {
namespace {

namespace fs = std::filesystem;

class SidecarWithoutLibrary : public SidecarOps {
 protected:
  // Options that put `stub_bytes` as library `soname` ahead of the system's.
  SpawnOptions WithStub(const std::string& soname, const std::string& stub_bytes) const {
    const fs::path lib_dir = dir_ / "lib";
    fs::remove_all(lib_dir);
    fs::create_directories(lib_dir);
    WriteFile(lib_dir / soname, stub_bytes);
    SpawnOptions opts;
    opts.env = {"LD_LIBRARY_PATH=" + lib_dir.string()};
    return opts;
  }

  // A plan of one file, sealed in the data directory.
  std::string StorePlan() const {
    pb::UpdatePlan plan;
    plan.set_plan_id("plan-offline");
    pb::PlannedFile* file = plan.add_files();
    file->set_name("zub.pkg");
    file->set_size(7);
    file->set_sha256_hex(sha256::Hex("payload"));
    file->add_urls(Url("/files/zub.pkg"));
    StoreSealed(plan);
    return plan.plan_id();
  }

  // -capabilities and a status request, which need neither library.
  void ExpectLocalRequestsRun(const SpawnOptions& opts) const {
    const Outcome caps =
        zub::sidecar_process::Run(QUORIX_UPDATER_PATH, {"-capabilities"}, "", opts);
    EXPECT_EQ(caps.status, 0) << caps.err;
    EXPECT_FALSE(caps.out.empty());
    pb::UpdaterRequest status = Request();
    status.mutable_status();
    EXPECT_TRUE(Run(status, opts).last().has_status());
  }
};

TEST_F(SidecarWithoutLibrary, NetworkRequestsFailAsNetworkFailures) {
  wux::Index index = NewIndex(3);
  AddVersion(index, kCurrent, 0, {"cur.zip", "cur"});
  Publish("/index.pb", index);
  const std::string plan_id = StorePlan();

  const struct {
    const char* what;
    std::string stub;
    const char* reason;  // part of the loader's own words
  } cases[] = {
      {"not a shared object", "", "file too short"},
      {"a shared object without curl's functions", ReadFile(LIBRARY_STUB_PATH),
       "undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SpawnOptions opts = WithStub("libcurl.so.4", c.stub);
    const std::string named = "network library libcurl.so.4 unavailable: ";
    ExpectLocalRequestsRun(opts);

    const Answer check = Run(CheckRequest(true), opts);
    ASSERT_TRUE(check.last().check().has_failed()) << check.last().DebugString();
    const pb::Error& check_error = check.last().check().failed().error();
    EXPECT_EQ(check_error.code(), pb::ERROR_CODE_NETWORK);
    EXPECT_TRUE(check_error.retryable());
    ASSERT_EQ(check_error.attempts_size(), 1);
    EXPECT_NE(check_error.attempts(0).find(named), std::string::npos) << check_error.attempts(0);
    EXPECT_NE(check_error.attempts(0).find(c.reason), std::string::npos) << check_error.attempts(0);

    const Answer download = Run(DownloadRequest(plan_id), opts);
    ASSERT_TRUE(download.last().download().has_failed()) << download.last().DebugString();
    const pb::Error& download_error = download.last().download().failed().error();
    EXPECT_EQ(download_error.code(), pb::ERROR_CODE_NETWORK);
    EXPECT_TRUE(download_error.retryable());
    EXPECT_NE(download_error.message().find(named), std::string::npos) << download_error.message();

    EXPECT_TRUE(server_.Log().empty());
  }
}

// The cryptography library is part of every system the sidecar runs on; when
// it is missing all the same, the first request that needs it ends the
// process as the loader would have at start, with the reason, and no crash.
TEST_F(SidecarWithoutLibrary, MissingCryptographyEndsTheProcessWithItsName) {
  const std::string plan_id = StorePlan();
  const SpawnOptions opts = WithStub("libcrypto.so.3", ReadFile(LIBRARY_STUB_PATH));
  ExpectLocalRequestsRun(opts);

  const Outcome download = zub::sidecar_process::Run(
      QUORIX_UPDATER_PATH, {}, zub::sidecar_process::Frame(DownloadRequest(plan_id)), opts);
  EXPECT_EQ(download.status, 127);
  EXPECT_EQ(download.signal, 0);
  EXPECT_NE(download.err.find("cryptography library libcrypto.so.3 unavailable: "),
            std::string::npos)
      << download.err;
  EXPECT_TRUE(server_.Log().empty());
}

}  // namespace
}  // namespace quorix::updater::ops_test
