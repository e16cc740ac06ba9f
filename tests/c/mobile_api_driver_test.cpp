// Runs the C program of the mobile service exports against built
// configurations made by the configuration model.
#include <gtest/gtest.h>

#include "mobile_configs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace quorb;

TEST(MobileCApi, BadInputAndFreshService) {
  test::TempDir dir("quorb-mobile-c");
  std::string error;
  auto good = test::built_mobile_config({}, &error);
  ASSERT_TRUE(error.empty()) << error;
  auto with_runtime = [&](std::string runtime) {
    auto b = good;
    b.runtime_config_json = std::move(runtime);
    return test::built_text(b);
  };
  auto unknown = good;
  unknown.selected_outbound = "missing";
  auto trojan = good;
  trojan.runtime_config_json =
      R"({"nodes":[{"tag":"ss","server_addr":"h","server_port":1,"protocol":"Trojan","password":"p"}]})";
  std::vector<std::string> args{QUORB_MOBILE_API_TEST, "basic",
                                dir.write("good.json", test::built_text(good)).string(),
                                dir.write("array.json", with_runtime("[]")).string(),
                                dir.write("nonodes.json", with_runtime("{\"other\":1}")).string(),
                                dir.write("unknown.json", test::built_text(unknown)).string(),
                                dir.write("trojan.json", test::built_text(trojan)).string()};
  auto r = test::run_command(args, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Mobile exports write nothing to stdout or stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The configuration and steering exports; the service's one node is on a
// closed port (a second input with TUN on for a started service).
TEST(MobileCApi, ConfigurationAndSteeringExports) {
  test::TempDir dir("quorb-mobile-control-c");
  test::MobileInput tun;
  tun.tun = true;
  auto r = test::run_command({QUORB_MOBILE_CONTROL_API_TEST, dir.write("input.json", test::mobile_input_json({})).string(),
                              dir.write("tun.json", test::mobile_input_json(tun)).string()},
                             60s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
