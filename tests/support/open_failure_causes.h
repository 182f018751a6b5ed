// The ways an open of a COM port fails that ZarqoDiagnose tells apart, each
// made real in the build's COM folder: one table for the CLI, the C++ layer
// and (through tests/apps/open_failure_fixture) every binding's tests. A new
// cause is one row here, and every binding's test meets it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarqo::test {

// The user the rows that need one are run as (nobody).
constexpr unsigned kOrdinaryUserId = 65534;

struct OpenFailureCause {
  std::string name;  // a word for the command line: no-link, permission, ...
  std::string said;  // what the description of the failed open must contain
  // The open must be made by an ordinary user (root is not refused).
  bool asOrdinaryUser = false;
};

const std::vector<OpenFailureCause>& OpenFailureCauses();

// A COM port made to fail the named way for as long as the object lives.
class ArrangedOpenFailure {
 public:
  virtual ~ArrangedOpenFailure() = default;
  // The COM port number; 0 when the cause could not be arranged.
  virtual int port() const = 0;
  // The group an ordinary user must join, for the permission row when root
  // arranged it (empty otherwise).
  virtual std::string groupToJoin() const { return ""; }
};

std::unique_ptr<ArrangedOpenFailure> ArrangeOpenFailure(const std::string& name);

// Runs check on every cause, each arranged while check runs. A row that needs
// an ordinary user is left out when that user cannot execute reachablePath
// (root only: an ordinary user running the test is that user). Returns the
// names left out, comma-separated, for the caller to report as skipped.
std::string CheckEachOpenFailureCause(
    const char* reachablePath,
    const std::function<void(const OpenFailureCause&, const ArrangedOpenFailure&)>& check);

}  // namespace zarqo::test
