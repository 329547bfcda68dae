// The payload tool's file operations: copying program files that must match the table built into
// the tool, checking that a program directory holds nothing but those files, and replacing or
// removing it with renames, so that a failure at any point leaves either the old or the new set
// of program files complete; an interrupted swap is repaired by the next run.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"

namespace payload {

// One program file of the suite.
struct Entry {
  std::string_view name;    // the only name it is known by, letter case included
  std::string_view sha256;  // lower-case hexadecimal
  std::int64_t size = 0;
};

// The program files, in the table's order.
using Table = std::span<const Entry>;

inline constexpr std::string_view programDirName = "bin";
inline constexpr std::string_view previousDirName = ".previous-payload";
inline constexpr std::string_view stagingPrefix = ".qv-desktop-payload-";

// The errors of closing the running suite; they decide the exit code.
extern const base::Error errSuiteCouldNotClose;    // "the installed suite could not close"
extern const base::Error errRemoteSupportRunning;  // "installed Remote Support is running"
extern const base::Error errChildAppRunning;       // "a suite child app is running"

// Watches the steps that change the disk: called with a step's name ("copy ...", "rename ...",
// "remove ...") and whether it is done (false just before it, true just after it). Tests stop
// the process here.
using Probe = std::function<void(std::string_view step, bool done)>;

// Asks the programs that run from the program directory to end.
using CloseStep = std::function<base::Status(const base::Path& programDir)>;
// The same for a command line: `background` (install-background) leaves running child apps
// alone and fails instead.
using SuiteCloser = std::function<base::Status(const base::Path& programDir, bool background)>;

// The table and the probe that every operation works with.
struct Payload {
  Table table;
  Probe probe;  // may be empty
};

// Copies `source` to the new file `destination` (or only reads it, when `destination` is null),
// at most one byte more than the entry's size; the bytes must be the entry's.
base::Status verifiedCopy(const Payload& p, const base::Path& source, const base::Path* destination,
                          const Entry& entry);

// The directory (not a link to one) holds only regular files named in the table; `exclusive`
// also proves that none of them is in use by opening each for writing.
base::Status checkOwnedDirectory(const Payload& p, const base::Path& dir, bool exclusive);

// Removes an owned directory with its table files; a missing one is fine.
base::Status removeOwnedDirectory(const Payload& p, const base::Path& dir);

// Repairs what an interrupted run left: a previous directory beside a program directory is
// removed, one without a program directory becomes the program directory again.
base::Status restoreInterruptedInstall(const Payload& p, const base::Path& programDir,
                                       const base::Path& previousDir);

// Installs the table's files from `payloadDir` into the folder "bin" of `installDir`, closing
// the running programs with `close` before an existing set is replaced. True when an existing
// set was replaced; false for a fresh install or one that found the installed set current.
base::Result<bool> installPayload(const Payload& p, const base::Path& payloadDir,
                                  const base::Path& installDir, const CloseStep& close);

// Removes the folder "bin" of `installDir`; its programs must have ended.
base::Status uninstallPayload(const Payload& p, const base::Path& installDir);

// The exit code of an operation's outcome (`replaced` only counts on success).
int exitCode(const base::Status& outcome, bool replaced);

// Runs the command line (the arguments after the program's name) and gives the exit code.
int runCommand(const Payload& p, const std::vector<std::string>& args, const SuiteCloser& close);

}  // namespace payload
