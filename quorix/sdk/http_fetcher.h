// The Fetcher used throughout the updater, on libcurl. Its zero value is a
// complete fetcher: the platform's trust store and proxy settings apply, and
// all fetchers of the process share one connection pool.
#pragma once

#include <string>

#include "quorix/sdk/fetch.h"
#include "quorix/sdk/policy.h"

namespace quorix::sdk {

class HTTPFetcher : public Fetcher {
 public:
  // Deadline of one GetBytes; 0 or less means 10 s.
  Duration DocumentTimeout{0};
  // Longest time a transfer may go without receiving a byte, also the limit
  // of connecting; 0 or less means 60 s. Keeps a silent server from holding
  // a check or a download forever.
  Duration IdleTimeout{0};
  // The floor under a transfer once its body flows: one that receives fewer
  // than MinBytesPerSecond × SlowWindow bytes within any SlowWindow fails as
  // a silent one does, so a server cannot hold a range open a few bytes at a
  // time. 0 or less means 1,024 bytes a second over 60 s: with eight ranges
  // in flight that is a 64 kbit/s line, far below any an update is fetched
  // over.
  int64_t MinBytesPerSecond = 0;
  Duration SlowWindow{0};
  // Most requests in one redirect chain; 0 or less means 5.
  int MaxRedirects = 0;
  // Test-only: a PEM file of certificate authorities trusted in place of the
  // platform's store (the tests' own CA). Empty in the programs.
  std::string CAFileForTests;

  TransferResult Download(const Context& ctx, const std::string& url, int64_t offset, Writer& out,
                          const ProgressFunc& progress) override;
  TransferResult DownloadRange(const Context& ctx, const std::string& url, int64_t first,
                               int64_t last, Writer& out) override;
  Result<std::string> GetBytes(const Context& ctx, const std::string& url) override;
  Result<ResourceProbe> Probe(const Context& ctx, const std::string& url) override;

  Duration documentTimeout() const;
};

}  // namespace quorix::sdk
