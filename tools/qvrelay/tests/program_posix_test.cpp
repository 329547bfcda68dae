// The built qvrelay as an operator runs it: settings from a file, the health check, and an
// orderly stop on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/json.hpp"
#include "base/net.hpp"
#include "testing/files.hpp"
#include "testing/program_posix.hpp"
#include "testing/relay.hpp"

namespace qvrelay {
namespace {

using namespace std::chrono_literals;

const std::string qvrelay = QVRELAY_PROGRAM;

TEST(RelayProgram, ServesItsHealthCheckAndStopsInOrderOnSigterm) {
  qvtest::TempDir dir;
  const auto& id = qvtest::serverIdentity();
  std::string conf = dir.write("qvrelay.conf",
                               "listen = 127.0.0.1:0\n"
                               "cert = " +
                                   dir.write("relay.pem", id.certPem) + "\n" +
                                   "cert-key = " + dir.write("relay.key", id.keyPem) + "\n" +
                                   "relay-key-file = " + dir.write("keys", "k1\nk2\n") + "\n" +
                                   "health = 127.0.0.1:0\n");
  qvtest::Program relay({qvrelay, "--config", conf});
  auto l = relay.waitEvent("listening");
  ASSERT_TRUE(l) << relay.output();
  EXPECT_EQ(base::getString(*l, "pin"), qvtest::pinHex()) << "the certificate of the file";
  EXPECT_FALSE(base::getString(*l, "ts").empty());
  std::string health = base::getString(*l, "health");

  qvtest::Program check({qvrelay, "check-health", health});
  EXPECT_EQ(check.wait(10s), 0) << check.output();
  auto answer = base::decodeOne(check.output());
  ASSERT_TRUE(answer) << check.output();
  EXPECT_EQ(base::getString(*answer, "status"), "ok");
  EXPECT_EQ(base::getInt(*answer, "clients"), 0);

  // An open connection does not hold up the stop, which reports and exits 0.
  auto tcp = base::dialTCP(base::getString(*l, "addr"), 5s);
  ASSERT_TRUE(tcp) << tcp.error().text();
  EXPECT_EQ(relay.stop(), 0) << relay.output();
  EXPECT_TRUE(relay.waitEvent("stopping", 1s, [](const base::Json& j) {
    return base::getString(j, "signal") == "SIGTERM";
  })) << relay.output();
  EXPECT_TRUE(relay.waitEvent("stopped", 1s)) << relay.output();
  qvtest::Program after({qvrelay, "check-health", health});
  EXPECT_EQ(after.wait(10s), 1) << "nothing answers once it stopped";
  EXPECT_EQ(relay.output().find("k1"), std::string::npos) << "keys are never printed";
}

TEST(RelayProgram, BadSettingsAreUsageErrors) {
  qvtest::Program relay({qvrelay, "--max-per-address", "none"});
  EXPECT_EQ(relay.wait(10s), 2);
  EXPECT_NE(relay.output().find("max-per-address takes a whole number"), std::string::npos)
      << relay.output();
}

}  // namespace
}  // namespace qvrelay
