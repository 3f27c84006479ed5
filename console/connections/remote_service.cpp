/*
 * Checks a remote host through the local server and brings its service up, stopping at the first
 * failure. A probe comes first and decides whether to refuse, upgrade or go straight on. The
 * service request is sent last, so after an upgrade it reaches the new runtime. All requests share
 * one local session and the same project root and plane.
 */
#include "console/connections/remote_service.h"

#include "console/connections/device_requests.h"
#include "console/connections/local_server_manager.h"
#include "console/grpc/operations.h"
#include "console/helpers.h"

namespace zub::connections {

zub::Status ensure_remote_service_running(console::AppHandle& app, std::mutex& local_serial,
                                          std::string_view destination) {
  const std::string target(console::trim_unicode(destination));
  if (target.empty()) return zub::Err("请填写 SSH 主机");
  auto session = connect_local(app, local_serial);
  if (!session) return std::move(session).take_error();

  const std::string root = device_project_root(target);
  const std::string plane(kGlobalPlane);
  const std::string target_payload = payload_text(target_object(target));

  auto probe = (*session)->invoke("probe_remote_host", root, plane, target_payload);
  if (!probe) return std::move(probe).take_error();
  // A call can fail in two ways: the call itself, checked above, or an error carried in its reply.
  if (!probe->error.empty()) return zub::Err(probe->error);
  auto parsed = parse_connect_probe(probe->result_json);
  if (!parsed) return zub::Err("解析远端探测结果失败: " + parsed.error());
  // A host that was never set up is turned away with a request to deploy it first, so the upgrade
  // below only touches existing installations.
  if (!parsed->zub_installed || !parsed->listen_ready) {
    return zub::Err("目标端尚未初始化，请先在连接页完成一次“一键部署”");
  }
  if (auto refused = console::reject_newer_server(parsed->zub_version); !refused) return refused;
  auto order = console::compare_versions(console::kConsoleVersion, parsed->zub_version);
  if (!order) return std::move(order).take_error();
  // A newer remote was already refused, so what remains is equal, which skips this block, or
  // older, which is upgraded.
  if (*order == std::strong_ordering::greater) {
    auto upgrade = grpc::run_operation((*session)->client(), "provision_remote_host", root, plane,
                                       payload_text(provision_payload(target, "", target)),
                                       [](nlohmann::json) {});
    if (!upgrade) return std::move(upgrade).take_error();
    if (!upgrade->error.empty()) return zub::Err("远端运行时自动升级失败: " + upgrade->error);
  }
  // Sent even when the probe found the host ready and no upgrade was needed.
  auto ensured = (*session)->invoke("ensure_remote_service", root, plane, target_payload);
  if (!ensured) return std::move(ensured).take_error();
  if (!ensured->error.empty()) return zub::Err(ensured->error);
  return {};
}

}  // namespace zub::connections
