// The launcher's suite updates, portable half: the signed suite manifest, the setup download and
// its verification, the checks before the setup starts, one update attempt, and the test of
// whether this launcher is the installed suite's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/http.hpp"
#include "base/io.hpp"
#include "base/stop.hpp"
#include "releases/releases.hpp"

namespace launcher {

inline constexpr std::string_view suiteManifestPath =
    "/wp-content/plugins/qv-messenger-install/windows-release.json";
inline constexpr std::string_view suiteDownloadsPath =
    "/wp-content/plugins/qv-messenger-install/downloads/";
inline constexpr std::string_view suiteReleaseHeader =
    "Qavira Desktop Suite Windows x64 Setup v1\n";
inline constexpr std::size_t suiteManifestLimit = 16384;
inline constexpr std::int64_t suiteMaxSize = 134217728;
inline constexpr std::chrono::seconds suiteManifestTimeout{12};
inline constexpr std::chrono::seconds suiteDownloadTimeout{120};
// The prefix of an attempt's folder in the user's temporary directory.
inline constexpr std::string_view suiteTempPrefix = "qv-desktop-suite-update-";

// The suite manifest, fields in the manifest's order.
struct suiteRelease {
  std::string Version;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Signature;
};

// An attempt that ended because the update loop was cancelled.
extern const base::Error errCanceled;
// A setup file that fails a check before it starts.
extern const base::Error errInvalidArgument;

// The update client's transport.
base::ClientOptions suiteUpdateTransport();

// Where suite releases come from and whom they must be signed by.
using SuiteUpdateSource = releases::Source;

// The release verification key, 32 bytes.
base::Result<base::Bytes> suiteReleaseKey();
base::Result<base::Bytes> suiteReleaseKey(std::string_view keyText);

// Whether two clean Windows paths name the same place: Windows compares them without regard to
// case, in every script (`sameWindowsPath` on Windows).
using PathsEqual = bool (*)(std::string_view, std::string_view);

// Whether an executable path and a registration describe this launcher in the suite's install
// location. Paths are Windows paths on every system ("C:\...", "\\server\share\...").
bool matchesInstalledSuite(std::string_view exePath, std::string_view localAppData,
                           std::string_view installLocation, std::string_view displayVersion,
                           PathsEqual samePath);

// Whether `version` has the version syntax and is newer than this launcher.
bool newerSuiteVersion(std::string_view version);

std::string suiteSetupFileName(std::string_view version);
std::string suiteSetupURL(std::string_view origin, std::string_view version);
// The bytes that the suite release signature signs.
std::string suiteReleaseMessage(const suiteRelease& release);
// The manifest as the site serves it.
std::string encodeSuiteRelease(const suiteRelease& release);

// A GET bound to the cancellation and the deadline, "identity" encoding; any status but 200
// fails. The body goes to `body`; the response is returned once it ended.
base::Result<base::Response> suiteGET(const base::Stop& cancel, base::Deadline deadline,
                                      const base::Client& client, std::string_view address,
                                      std::string_view accept,
                                      const releases::BodyHandler& body = {});

// Decodes and checks manifest bytes.
base::Result<suiteRelease> decodeSuiteRelease(std::string_view manifest, base::ByteView key);

// Reads the manifest at `address` within the 12-second limit.
base::Result<suiteRelease> readSuiteRelease(const base::Stop& cancel, const base::Client& client,
                                            std::string_view address, base::ByteView key);
// Reads the site's suite manifest.
base::Result<suiteRelease> lookupSuiteRelease(const base::Stop& cancel, const base::Client& client,
                                              std::string_view origin, base::ByteView key);

// Downloads the release's setup into `destination`, a new file, within the 120-second limit.
base::Status downloadSuiteSetup(const base::Stop& cancel, const base::Client& client,
                                std::string_view origin, const base::Path& destination,
                                const suiteRelease& release);

// Copies at most size + 1 bytes from `r` to `w`; they must be exactly the release's bytes.
base::Status verifySuiteSetup(base::Reader& r, base::Writer& w, const suiteRelease& release);

// Checks the downloaded setup and gives it open for reading, so that nobody can change it until
// it has started; nothing (and no error) when the launcher is no longer installed.
base::Result<std::optional<base::File>> openVerifiedSuiteSetup(
    const base::Stop& cancel, const base::Path& setup, const std::function<bool()>& stillInstalled,
    const suiteRelease& release);

// "/S", "/LAUNCH", "/BACKGROUND".
const std::vector<std::string>& suiteSetupArguments();

// Starts a program with arguments in a working folder and gives the wait for its end, whose
// error tells a failed run (an exit code other than 0 included).
using SetupStarter = std::function<base::Result<std::function<base::Status()>>(
    const base::Path& program, const std::vector<std::string>& arguments,
    const base::Path& workingFolder)>;

// Checks the setup, starts it while it is held open, lets it go and waits for its end.
base::Status startVerifiedSuiteSetup(const base::Stop& cancel, const base::Path& setup,
                                     const std::function<bool()>& stillInstalled,
                                     const suiteRelease& release, const SetupStarter& start);

// The step that runs a downloaded setup (startVerifiedSuiteSetup with the system's starter).
using SetupStep = std::function<base::Status(const base::Stop& cancel, const base::Path& setup,
                                             const suiteRelease& release)>;

// One attempt: look up, download into a new temporary folder (removed afterwards), start.
base::Status attemptSuiteUpdate(const base::Stop& cancel, const base::Client& client,
                                std::string_view origin, base::ByteView key,
                                const std::function<bool()>& stillInstalled,
                                const SetupStep& start);

}  // namespace launcher
