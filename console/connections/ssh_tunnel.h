// The SSH port forward of an "ssh" connection: `ssh -N -L
// <local>:127.0.0.1:47653 [-p port] host` from the search path, owned by the
// session it serves and killed with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/grpc/child_process.h"
#include "console/result.h"

namespace zub::connections {

inline constexpr std::uint16_t kForwardRemotePort = 47653;
inline constexpr std::chrono::milliseconds kForwardSettle{400};
// How long the forward's local port is waited for after the settle time.
inline constexpr std::chrono::milliseconds kForwardReadyLimit{10000};

// 37000 + (own pid mod 1000).
std::uint16_t forward_local_port();

// The arguments after "ssh"; fails when the destination's user or host part
// begins with "-" (ssh would read it as an option).
zub::Result<std::vector<std::string>> ssh_forward_arguments(std::string_view destination,
                                                            std::uint16_t local_port);

// Starts ssh with every standard stream on the null device, waits the settle
// time and then until the local port accepts, ssh exits (an error) or the
// limit passes. "ssh 失败: {}" when ssh cannot start or exits.
zub::Result<grpc::ChildProcess> start_ssh_forward(std::string_view destination,
                                                  std::uint16_t local_port);

}  // namespace zub::connections
